#include "lib/http/server/descriptor_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using http::DescriptorBudget;

TEST(DescriptorBudget, TakesWhileMoreThanTheHeadroomStaysFree) {
  const struct {
    std::size_t limit, held, headroom;
    bool taken;
  } cases[] = {
      {10, 0, 0, true},   {10, 9, 0, true},  {10, 10, 0, false},
      {10, 7, 2, true},   {10, 8, 2, false}, {10, 12, 0, false},  // instances held past the limit
      {10, 0, 10, false}, {10, 0, 9, true},  {SIZE_MAX, 0, 96, true},
  };
  for (const auto& c : cases) {
    DescriptorBudget budget(c.limit);
    budget.hold(c.held);
    EXPECT_EQ(budget.try_take(c.headroom), c.taken) << c.limit << " " << c.held << " " << c.headroom;
    EXPECT_EQ(budget.used(), c.held + (c.taken ? 1 : 0));
  }
}

TEST(DescriptorBudget, AWaiterIsWokenOnceByTheNextGive) {
  DescriptorBudget budget(2);
  budget.hold(2);
  int woken = 0, other = 0;
  EXPECT_FALSE(budget.take_or_wait(0, &woken, [&] { ++woken; }));
  EXPECT_FALSE(budget.take_or_wait(0, &woken, [&] { ++woken; }));  // replaces its registration
  EXPECT_FALSE(budget.take_or_wait(0, &other, [&] { ++other; }));
  budget.forget(&other);
  budget.give();
  budget.give();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(other, 0);
  EXPECT_TRUE(budget.take_or_wait(0, &woken, [&] { ++woken; }));  // free now: taken, no registration
  budget.give();
  EXPECT_EQ(woken, 1);
  {
    DescriptorBudget::Slot slot(budget.try_take(0) ? &budget : nullptr);
    DescriptorBudget::Slot moved(std::move(slot));
    EXPECT_EQ(budget.used(), 1u);
  }
  EXPECT_EQ(budget.used(), 0u);
}

// Threads that take and give: the count never passes the limit, and a waiter whose
// try failed is always woken by a later give (none sleeps with a descriptor free).
TEST(DescriptorBudget, NoWakeIsLostAcrossThreads) {
  DescriptorBudget budget(4);
  std::atomic<std::size_t> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::atomic<bool> woken{false};
        while (!budget.take_or_wait(1, &woken, [&woken] { woken = true; }))
          while (!woken) std::this_thread::yield();
        std::size_t used = budget.used();
        for (std::size_t p = peak; used > p && !peak.compare_exchange_weak(p, used);) {
        }
        budget.give();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 3u);
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
