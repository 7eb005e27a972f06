#include "lib/base/log_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A pipe whose reader reads only when asked.
struct Pipe {
  Pipe() {
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Reads what the pipe holds now.
  std::string read_now() {
    std::string out;
    char chunk[65536];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
    return out;
  }
  // Reads until `lines` lines have come or `bound` has passed.
  std::string read_lines(std::size_t lines, std::chrono::milliseconds bound) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + bound;
    while (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) < lines &&
           std::chrono::steady_clock::now() < until) {
      out += read_now();
      std::this_thread::sleep_for(1ms);
    }
    return out;
  }
  int fds[2];
};

std::string line_of(int thread, int i, std::size_t width = 0) {
  std::string line = "t" + std::to_string(thread) + " i" + std::to_string(i) + " ";
  line.append(width > line.size() ? width - line.size() : 0, 'x');
  return line + "\n";
}

// Short lines, and every 500th longer than PIPE_BUF.
std::size_t mixed_width(int i) { return i % 500 == 0 ? PIPE_BUF * 3 : 120; }

// Every line whole ("tT iI x...x", `width` long, or mixed_width() for 0), each
// thread's in its order; the count.
std::size_t check_lines(const std::string& all, int threads, std::size_t width) {
  std::vector<int> last(static_cast<std::size_t>(threads), -1);
  std::size_t start = 0, count = 0;
  for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1, ++count) {
    const std::string line = all.substr(start, end - start);
    int t = -1, i = -1;
    EXPECT_EQ(std::sscanf(line.c_str(), "t%d i%d", &t, &i), 2) << line.substr(0, 80);
    EXPECT_TRUE(t >= 0 && t < threads) << line.substr(0, 80);
    if (t < 0 || t >= threads) return count;
    EXPECT_EQ(line.size() + 1, line_of(t, i, width ? width : mixed_width(i)).size()) << "torn: " << line.substr(0, 80);
    EXPECT_GT(i, last[static_cast<std::size_t>(t)]) << "out of order";
    last[static_cast<std::size_t>(t)] = i;
  }
  EXPECT_EQ(start, all.size()) << "a cut line at the end";
  return count;
}

TEST(LogSink, APipeNobodyReadsNeverHoldsAWriterAndCountsWhatItDrops) {
  Pipe pipe;
  base::LogSink::Options options;
  options.queue_bytes = 16 * 1024;
  base::LogSink sink(pipe.fds[1], options);
  EXPECT_EQ(sink.atomic_limit(), std::size_t{PIPE_BUF});
  // The 64 KiB pipe fills, then the queue; the writes go on at once.
  constexpr int lines = 3000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < lines; ++i) sink.write(line_of(0, i, 100));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  const std::uint64_t dropped = sink.dropped_lines();
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, std::uint64_t{lines});
  // Drained: the queued lines come, then the lines written from now on.
  std::string got = pipe.read_lines(lines - dropped, 10s);
  for (int i = lines; i < lines + 10; ++i) sink.write(line_of(0, i, 100));
  got += pipe.read_lines(10, 10s);
  EXPECT_EQ(check_lines(got, 1, 100), lines + 10 - dropped);
  EXPECT_EQ(sink.dropped_lines(), dropped);
}

// Threads writing short lines and lines longer than PIPE_BUF to a pipe read in spurts:
// each line whole, every line read or counted.
TEST(LogSink, ThreadsAndASlowReaderKeepEveryLineWhole) {
  Pipe pipe;
  base::LogSink::Options options;
  options.queue_bytes = 256 * 1024;
  base::LogSink sink(pipe.fds[1], options);
  constexpr int threads = 4, per_thread = 4000;
  std::atomic<bool> done{false};
  std::string got;
  std::thread reader([&] {
    while (!done) {
      got += pipe.read_now();
      std::this_thread::sleep_for(3ms);
    }
  });
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) sink.write(line_of(t, i, mixed_width(i)));
    });
  for (auto& th : pool) th.join();
  EXPECT_TRUE(sink.drain(10s));
  done = true;
  reader.join();
  got += pipe.read_now();
  const std::size_t read = check_lines(got, threads, 0);
  EXPECT_EQ(read + sink.dropped_lines(), std::size_t{threads * per_thread});
}

TEST(LogSink, ReportsDropsAtOnceThenAtMostOnceAnIntervalAndAtStop) {
  Pipe pipe;
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  base::LogSink::Options options;
  options.queue_bytes = 4096;
  options.report_interval = 300ms;
  options.on_dropped = [&](std::uint64_t since, std::uint64_t total) {
    std::lock_guard lock(mutex);
    reports.emplace_back(since, total);
  };
  auto count = [&] {
    std::lock_guard lock(mutex);
    return reports.size();
  };
  {
    base::LogSink sink(pipe.fds[1], options);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) sink.write(line_of(0, i, 100));
    ASSERT_GT(sink.dropped_lines(), 0u);
    while (count() == 0 && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(count(), 1u);
    for (int i = 0; i < 100; ++i) sink.write(line_of(0, i, 100));  // more drops, reported later
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count(), 1u) << "a second report within the interval";
    while (count() < 2 && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
    for (int i = 0; i < 100; ++i) sink.write(line_of(0, i, 100));
    // stop() with a full pipe: it gives up within its bound and reports the rest.
    const auto stopping = std::chrono::steady_clock::now();
    sink.stop(200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
    ASSERT_EQ(count(), 3u);
    EXPECT_EQ(reports.back().second, sink.dropped_lines());
    std::uint64_t sum = 0;
    for (const auto& r : reports) sum += r.first;
    EXPECT_EQ(sum, sink.dropped_lines());
  }
}

TEST(LogSink, AStreamSocketThatFillsQueuesAndDrainsInOrder) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    base::LogSink sink(fds[1]);
    EXPECT_EQ(sink.atomic_limit(), std::size_t{PIPE_BUF});
    constexpr int lines = 5000;  // more than the socket's buffer holds
    for (int i = 0; i < lines; ++i) sink.write(line_of(0, i, 150));
    std::string got;
    char chunk[65536];
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::count(got.begin(), got.end(), '\n') < lines && std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
      if (n <= 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(sink.dropped_lines(), 0u);
    EXPECT_EQ(check_lines(got, 1, 150), std::size_t{lines});
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// A file that cannot grow (RLIMIT_FSIZE, as a full file system does): a line cut by a
// short write is counted, and the next line once there is room begins on a line of its
// own, never glued to the cut one. Buffered batches alike.
TEST(LogSink, AFullFileCutsALineButNeverGluesTheNext) {
  char name[] = "log_sink_test.XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  {
    base::LogSink sink(fd);
    EXPECT_EQ(sink.atomic_limit(), std::numeric_limits<std::size_t>::max());
    sink.write("first line\n");
    rlimit full = saved;
    full.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    sink.write("second line\n");              // 5 bytes fit
    sink.write("third line\nfourth line\n");  // nothing fits
    ::setrlimit(RLIMIT_FSIZE, &saved);
    sink.write("fifth line\n");
    EXPECT_EQ(sink.dropped_lines(), 3u);
  }
  ::sigaction(SIGXFSZ, &old, nullptr);
  std::string all(200, '\0');
  all.resize(static_cast<std::size_t>(::pread(fd, all.data(), all.size(), 0)));
  ::close(fd);
  EXPECT_EQ(all, "first line\nsecon\nfifth line\n");
}

// A file is written where its description's offset is, shared with other writers of
// the description, unless it was opened for appending: then always at its end (which
// the sink reaches with pwrite), also after another description truncated it.
TEST(LogSink, AFileIsWrittenAtItsOffsetOrAtItsEndWhenAppending) {
  struct Row {
    int flags;
    std::string want;
  };
  const Row rows[] = {
      {O_WRONLY, std::string(14, '\0') + "three\n"},  // after a hole where the lines were
      {O_WRONLY | O_APPEND, "three\n"},
  };
  for (const Row& row : rows) {
    char name[] = "log_sink_test.XXXXXX";
    ::close(::mkstemp(name));
    const int fd = ::open(name, row.flags);
    const int other = ::open(name, O_RDWR);
    ::unlink(name);
    ASSERT_GE(fd, 0);
    {
      base::LogSink sink(fd);
      sink.write("one\n");
      EXPECT_EQ(::write(fd, "other\n", 6), 6);
      sink.write("two\n");
      std::string all(64, '\0');
      all.resize(static_cast<std::size_t>(::pread(other, all.data(), all.size(), 0)));
      EXPECT_EQ(all, "one\nother\ntwo\n") << row.flags;
      EXPECT_EQ(::ftruncate(other, 0), 0);
      sink.write("three\n");
    }
    std::string all(64, 'x');
    all.resize(static_cast<std::size_t>(::pread(other, all.data(), all.size(), 0)));
    EXPECT_EQ(all, row.want) << row.flags;
    ::close(fd);
    ::close(other);
  }
}

// Threads appending to one file beside another writer of it, through a description of
// its own: each line whole and in its thread's order, none lost.
TEST(LogSink, ThreadsAppendingToAFileKeepEveryLineWhole) {
  char name[] = "log_sink_test.XXXXXX";
  ::close(::mkstemp(name));
  const int fd = ::open(name, O_WRONLY | O_APPEND);
  const int other = ::open(name, O_RDWR | O_APPEND);
  ::unlink(name);
  ASSERT_GE(fd, 0);
  constexpr int threads = 8, lines = 2000;
  {
    base::LogSink sink(fd);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
      writers.emplace_back([&sink, &other, t] {
        for (int i = 0; i < lines; ++i) {
          const std::string line = line_of(t, i, 100 + static_cast<std::size_t>(i % 7) * 40);
          if (t == 0)
            EXPECT_EQ(::write(other, line.data(), line.size()), static_cast<ssize_t>(line.size()));
          else
            sink.write(line);
        }
      });
    for (auto& w : writers) w.join();
    EXPECT_EQ(sink.dropped_lines(), 0u);
  }
  std::string all(threads * lines * 400, '\0');
  all.resize(static_cast<std::size_t>(::pread(other, all.data(), all.size(), 0)));
  ::close(fd);
  ::close(other);
  std::vector<int> last(threads, -1);
  std::size_t count = 0;
  for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1, ++count) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(all.c_str() + start, "t%d i%d", &t, &i), 2);
    ASSERT_TRUE(t >= 0 && t < threads);
    EXPECT_EQ(end + 1 - start, line_of(t, i, 100 + static_cast<std::size_t>(i % 7) * 40).size()) << "torn";
    EXPECT_GT(i, last[static_cast<std::size_t>(t)]);
    last[static_cast<std::size_t>(t)] = i;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(threads * lines));
}

TEST(LogSink, ReplaceWritesTheQueuedLinesToTheOldDescriptorFirst) {
  Pipe old_pipe, new_pipe;
  base::LogSink::Options options;
  options.always_queue = true;
  base::LogSink sink(old_pipe.fds[1], options);
  for (int i = 0; i < 100; ++i) sink.write(line_of(0, i, 50));
  std::thread reader([&] { EXPECT_EQ(check_lines(old_pipe.read_lines(100, 10s), 1, 50), 100u); });
  sink.replace(::dup(new_pipe.fds[1]), 10s);
  reader.join();
  sink.write(line_of(0, 100, 50));
  EXPECT_TRUE(sink.drain(10s));
  EXPECT_EQ(new_pipe.read_now(), line_of(0, 100, 50));
  EXPECT_EQ(old_pipe.read_now(), "");
}

}  // namespace
