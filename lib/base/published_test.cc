#include "lib/base/published.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Counted {
  explicit Counted(int v, std::atomic<int>& live) : value(v), live_(live) { ++live_; }
  ~Counted() {
    value = -1;
    --live_;
  }
  int value;
  std::atomic<int>& live_;
};

TEST(Published, ReplaceFreesTheOldValueOnlyAfterTheGracePeriod) {
  std::atomic<int> live{0};
  int waits = 0;
  base::set_grace_period([&] {
    ++waits;
    EXPECT_EQ(live.load(), 2);  // old and new both alive while readers drain
  });
  base::Published<Counted> slot(std::make_unique<Counted>(1, live));
  slot.replace(std::make_unique<Counted>(2, live));
  EXPECT_EQ(slot.get()->value, 2);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(live.load(), 1);
  base::set_grace_period(nullptr);
}

TEST(Published, ReadersNeverSeeAFreedValue) {
  // Readers announce each piece of work with an epoch; the grace period waits for
  // every reader to move past the epoch it was in when the wait began.
  constexpr int readers = 4;
  std::atomic<bool> stop{false};
  std::vector<std::atomic<unsigned>> epoch(readers);
  std::atomic<int> live{0};
  base::Published<Counted> slot(std::make_unique<Counted>(0, live));
  base::set_grace_period([&] {
    for (auto& e : epoch) {
      unsigned seen = e.load();
      while (seen % 2 == 1 && e.load() == seen) std::this_thread::yield();
    }
  });
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        epoch[i].fetch_add(1);  // odd: inside a piece of work
        if (slot.get()->value < 0) bad.fetch_add(1);
        epoch[i].fetch_add(1);
      }
    });
  }
  for (int v = 1; v <= 2000; ++v) slot.replace(std::make_unique<Counted>(v, live));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(live.load(), 1);
  base::set_grace_period(nullptr);
}

}  // namespace
