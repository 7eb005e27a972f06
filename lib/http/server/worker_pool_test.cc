#include "lib/http/server/worker_pool.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace {

TEST(WorkerPool, DefaultsToTheAffinityMask) {
  http::WorkerPool pool;
  EXPECT_EQ(pool.size(), http::affinity_cpu_count());
  EXPECT_GE(pool.size(), 1u);
}

TEST(WorkerPool, NextIsRoundRobin) {
  http::WorkerPool pool(3);
  std::multiset<std::size_t> seen;
  for (int i = 0; i < 9; ++i) seen.insert(pool.next_index());
  for (std::size_t w = 0; w < 3; ++w) EXPECT_EQ(seen.count(w), 3u);
}

TEST(WorkerPool, SynchronizeWaitsForRunningWork) {
  http::WorkerPool pool(2);
  std::atomic<bool> started{false}, finished{false};
  boost::asio::post(pool.context(1), [&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  while (!started) std::this_thread::yield();
  pool.synchronize();
  EXPECT_TRUE(finished);
  pool.stop();
  pool.synchronize();  // returns at once once stopped
}

}  // namespace
