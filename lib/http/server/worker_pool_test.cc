#include "lib/http/server/worker_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "lib/base/line_buffer.h"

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

// A file the workers' lines go to, read back by size.
struct LogFile {
  LogFile() {
    char name[] = "worker_pool_test.XXXXXX";
    fd = ::mkstemp(name);
    path = name;
    sink = std::make_unique<base::LogSink>(fd);
  }
  ~LogFile() {
    sink.reset();
    ::close(fd);
    ::unlink(path.c_str());
  }
  std::size_t size() const { return static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)); }
  // Waits up to `bound` for `bytes` to be in the file; the time it took.
  std::chrono::milliseconds wait_for(std::size_t bytes, std::chrono::milliseconds bound) const {
    const auto start = std::chrono::steady_clock::now();
    while (size() < bytes && std::chrono::steady_clock::now() - start < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  int fd;
  std::string path;
  std::unique_ptr<base::LogSink> sink;
};

TEST(WorkerPoolLines, AnIdleWorkerWritesWhatItHoldsAtOnce) {
  LogFile log;
  http::WorkerPool pool(1, 4096);
  boost::asio::post(pool.context(0), [&] { base::write_lines(*log.sink, "line\n"); });
  EXPECT_LT(log.wait_for(5, std::chrono::seconds(10)).count(), 10000);
  EXPECT_EQ(log.size(), 5u);
}

// A worker that always has ready work still writes its lines every 100 ms, again and
// again: here a task that posts itself again for 2 s, writing a line a millisecond.
TEST(WorkerPoolLines, ABusyWorkerWritesAtLeastEveryInterval) {
  LogFile log;
  http::WorkerPool pool(1, 1 << 20);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  std::atomic<bool> busy{true};
  std::function<void()> spin = [&] {
    base::write_lines(*log.sink, "line\n");
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < next) {
    }
    if (std::chrono::steady_clock::now() < until)
      boost::asio::post(pool.context(0), spin);
    else
      busy = false;
  };
  boost::asio::post(pool.context(0), spin);
  // The first line is written 100 ms after it was held, while the worker is still busy.
  const auto first = log.wait_for(1, std::chrono::milliseconds(1400));
  EXPECT_TRUE(busy) << "no line written while the worker was busy";
  EXPECT_GE(first.count(), 90);
  // and the lines held after that write are written while it is still busy as well
  const std::size_t written = log.size();
  log.wait_for(written + 5, std::chrono::milliseconds(1000));
  EXPECT_GT(log.size(), written);
  EXPECT_TRUE(busy) << "one write only while the worker was busy";
  while (busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pool.synchronize();
  EXPECT_EQ(log.size() % 5, 0u);
}

// Each pass: the lines of the handlers ready together are held until the last of them
// has run, and written before any work that became ready later runs; an idle worker
// holds nothing.
TEST(WorkerPoolLines, EachPassWritesItsLinesBeforeLaterWork) {
  LogFile log;
  http::WorkerPool pool(1, 1 << 20, http::LineFlush::each_pass);
  std::promise<std::size_t> seen_by_second, seen_by_later;
  // Both ready before either runs: the worker is held until both are posted.
  std::atomic<bool> posted{false};
  boost::asio::post(pool.context(0), [&] {
    while (!posted) std::this_thread::yield();
    base::write_lines(*log.sink, "first\n");
    boost::asio::post(pool.context(0), [&] { seen_by_later.set_value(log.size()); });
  });
  boost::asio::post(pool.context(0), [&] {
    seen_by_second.set_value(log.size());
    base::write_lines(*log.sink, "second\n");
  });
  posted = true;
  auto second = seen_by_second.get_future(), later = seen_by_later.get_future();
  ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), 0u) << "the first line was not held for the pass";
  EXPECT_EQ(later.get(), 13u) << "later work ran before the pass's lines were written";
  boost::asio::post(pool.context(0), [&] { base::write_lines(*log.sink, "alone\n"); });
  EXPECT_LT(log.wait_for(19, std::chrono::seconds(10)).count(), 10000);
  EXPECT_EQ(log.size(), 19u);
}

TEST(WorkerPoolLines, FlushAndStopWriteWhatTheWorkersHold) {
  LogFile log;
  {
    http::WorkerPool pool(2, 1 << 20);
    // Both workers stay busy, holding their lines, until flush_lines has been asked.
    std::atomic<bool> asked{false};
    for (std::size_t w = 0; w < 2; ++w)
      boost::asio::post(pool.context(w), [&] {
        base::write_lines(*log.sink, "held\n");
        while (!asked) std::this_thread::yield();
      });
    std::thread asker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      asked = true;
    });
    pool.flush_lines();
    asker.join();
    EXPECT_EQ(log.size(), 10u);
    boost::asio::post(pool.context(0), [&] { base::write_lines(*log.sink, "last\n"); });
    pool.synchronize();
  }  // stop(): each worker writes what it holds as it ends
  EXPECT_EQ(log.size(), 15u);
}

}  // namespace
