#include "lib/metrics/sharded_counters.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(ShardedCounters, SumsEveryThreadsCounts) {
  metrics::ShardedCounters c(3);
  constexpr int threads = 8, adds = 20000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&c, t] {
      for (int i = 0; i < adds; ++i) c.add(t % 3);
      c.add(2, 5);
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(c.sum(0), 3u * adds);
  EXPECT_EQ(c.sum(1), 3u * adds);
  EXPECT_EQ(c.sum(2), 2u * adds + threads * 5u);
  EXPECT_EQ(c.sums(), (std::vector<std::uint64_t>{3u * adds, 3u * adds, 2u * adds + threads * 5u}));
}

TEST(ShardedCounters, ReadsWhileThreadsAddAndEnd) {
  // Threads that come and go one after the other reuse one shard and lose no count.
  metrics::ShardedCounters c(1);
  std::uint64_t last = 0;
  for (int round = 0; round < 50; ++round) {
    std::thread([&c] {
      for (int i = 0; i < 100; ++i) c.add(0);
    }).join();
    const std::uint64_t now = c.sum(0);
    EXPECT_EQ(now, last + 100);
    last = now;
  }
}

TEST(ShardedCounters, InstancesAreIndependent) {
  auto a = std::make_unique<metrics::ShardedCounters>(2);
  a->add(1, 7);
  a.reset();
  metrics::ShardedCounters b(2);  // may reuse a's address: the thread must not reuse a's shard
  EXPECT_EQ(b.sum(1), 0u);
  b.add(1);
  EXPECT_EQ(b.sum(1), 1u);
}

}  // namespace
