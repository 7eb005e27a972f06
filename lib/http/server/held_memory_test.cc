#include "lib/http/server/held_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace http {
namespace {

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

// A connection as the bound sees it: its account, and whether it was told to let go.
struct Holding final : HeldMemory::Holder {
  Holding(HeldMemory& memory, boost::asio::io_context& context) : account(&memory, *this, context.get_executor()) {}
  void let_go() noexcept override {
    gone = true;
    if (on_let_go) on_let_go();
  }
  HeldMemory::Account account;
  bool gone = false;
  std::function<void()> on_let_go;
};

TEST(HeldMemory, TotalFollowsEachWorkerInSteps) {
  boost::asio::io_context context;
  HeldMemory memory(64 * MiB);
  Holding a(memory, context), b(memory, context);
  a.account.set(40 * KiB);
  b.account.set(20 * KiB);
  EXPECT_EQ(memory.total(), 0u) << "less than a step moved: the shared total is not written";
  b.account.set(30 * KiB);
  EXPECT_EQ(memory.total(), 70 * KiB);
  // A request answered and sent swings the tally back and forth: no write.
  for (int i = 0; i < 3; ++i) {
    a.account.set(40 * KiB + 50 * KiB);
    a.account.set(40 * KiB);
  }
  EXPECT_EQ(memory.total(), 70 * KiB);
  a.account.close();
  b.account.set(0);
  EXPECT_EQ(memory.total(), 0u);
  a.account.set(10 * MiB);  // closed: counts nothing more
  EXPECT_EQ(memory.total(), 0u);
}

TEST(HeldMemory, PastTheLimitTheLargestThenTheOldestLetGo) {
  // Accounts take their sizes in order; then the last one grows to `grown`, which
  // takes the total past the limit: those named let go, and the total is back at
  // three quarters of the limit or below when `under`.
  struct Case {
    std::string name;
    std::size_t limit;
    std::vector<std::size_t> sizes;
    std::size_t grown;
    std::vector<bool> gone;
    bool under;
  };
  std::vector<Case> cases = {
      // The newcomer holds twice what the others do: it alone frees enough.
      {"largest first",
       4 * MiB,
       {1200 * KiB, 1200 * KiB, 300 * KiB, 1000 * KiB},
       2500 * KiB,
       {false, false, false, true},
       true},
      // Four of one size class: the oldest two free enough; the small one stays.
      {"oldest first",
       4 * MiB,
       {1200 * KiB, 1200 * KiB, 1200 * KiB, 300 * KiB, 0},
       1200 * KiB,
       {true, true, false, false, false},
       true},
      // Connections below a step are never closed, even when they hold the excess.
      {"never below a step", 1 * MiB, std::vector<std::size_t>(20, 50 * KiB), 100 * KiB, std::vector<bool>(20, false),
       false},
  };
  cases.back().sizes.push_back(0);
  cases.back().gone.push_back(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context context;
    HeldMemory memory(c.limit);
    std::vector<std::unique_ptr<Holding>> holdings;
    for (std::size_t size : c.sizes) {
      holdings.push_back(std::make_unique<Holding>(memory, context));
      holdings.back()->account.set(size);
    }
    EXPECT_EQ(context.poll(), 0u) << "swept before the limit was crossed";
    holdings.back()->account.set(c.grown);
    context.restart();  // the poll above ran out of work
    context.poll();
    std::vector<bool> gone;
    for (const auto& h : holdings) gone.push_back(h->gone);
    EXPECT_EQ(gone, c.gone);
    if (c.under) {
      EXPECT_LE(memory.total(), c.limit / 4 * 3);
    }
    EXPECT_EQ(memory.let_go_count(), static_cast<std::size_t>(std::count(c.gone.begin(), c.gone.end(), true)));
  }
}

TEST(HeldMemory, WhatGrowsWhileASweepIsOnItsWayIsSweptNext) {
  boost::asio::io_context context;
  HeldMemory memory(4 * MiB);
  Holding a(memory, context), b(memory, context), c(memory, context);
  a.account.set(3 * MiB);
  b.account.set(1536 * KiB);  // past the limit: a sweep is posted, for a alone
  c.account.set(3 * MiB);     // before it runs
  context.run();
  EXPECT_TRUE(a.gone);
  EXPECT_TRUE(c.gone) << "the total stayed past the limit after the first sweep";
  EXPECT_FALSE(b.gone);
  EXPECT_EQ(memory.total(), 1536 * KiB);
}

TEST(HeldMemory, AnExcessHeldBelowAStepStartsNoEndlessSweeps) {
  boost::asio::io_context context;
  HeldMemory memory(1 * MiB);
  std::vector<std::unique_ptr<Holding>> holdings;
  for (int i = 0; i < 20; ++i) {  // 1,200 KiB, none a step
    holdings.push_back(std::make_unique<Holding>(memory, context));
    holdings.back()->account.set(60 * KiB);
  }
  std::size_t ran = 0;
  while (ran < 1000 && context.poll_one()) ++ran;
  EXPECT_LT(ran, 1000u) << "each sweep that freed nothing began the next";
  EXPECT_EQ(memory.let_go_count(), 0u);
  // Growth past a step is swept again.
  holdings.front()->account.set(200 * KiB);
  context.restart();
  context.poll();
  EXPECT_TRUE(holdings.front()->gone);
}

TEST(HeldMemory, ACrossingOnOneWorkerSweepsEveryWorker) {
  HeldMemory memory(4 * MiB);
  boost::asio::io_context here, there;
  auto guard = boost::asio::make_work_guard(there);
  std::thread worker([&] { there.run(); });
  // The largest holder lives on the other worker; it lets go on its own thread.
  std::promise<std::thread::id> let_go_on;
  std::unique_ptr<Holding> big;
  std::promise<void> made;
  boost::asio::post(there, [&] {
    big = std::make_unique<Holding>(memory, there);
    big->on_let_go = [&] { let_go_on.set_value(std::this_thread::get_id()); };
    big->account.set(3 * MiB);
    made.set_value();
  });
  made.get_future().wait();
  Holding small(memory, here);
  small.account.set(1500 * KiB);  // 4.5 MiB in all
  auto on = let_go_on.get_future();
  ASSERT_EQ(on.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(on.get(), worker.get_id());
  EXPECT_FALSE(small.gone);
  boost::asio::post(there, [&] { big.reset(); });
  guard.reset();
  worker.join();
  EXPECT_EQ(memory.total(), 1500 * KiB);
}

}  // namespace
}  // namespace http
