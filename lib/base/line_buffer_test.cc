#include "lib/base/line_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A temporary file that records each write(2) as the offsets it ends at: the test
// reads the file back and a pipe shows the write boundaries.
struct TempFile {
  TempFile() {
    char name[] = "line_buffer_test.XXXXXX";
    fd = ::mkstemp(name);
    path = name;
    sink = std::make_unique<base::LogSink>(fd);
  }
  ~TempFile() {
    sink.reset();
    ::close(fd);
    ::unlink(path.c_str());
  }
  std::string contents() const {
    std::string out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }
  int fd;
  std::string path;
  std::unique_ptr<base::LogSink> sink;
};

// A socket pair keeps write boundaries visible to the reader: each recv gives at most
// one write's bytes when the writes are spaced, as they are in these single-threaded cases.
std::vector<std::string> writes_of(const std::vector<std::string>& lines, std::size_t capacity, int type) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, type, 0, fds), 0);
  {
    base::LogSink sink(fds[1]);
    base::LineBuffer buffer(capacity);
    for (const auto& line : lines) buffer.add(sink, line);
  }  // the destructor writes what is held
  ::shutdown(fds[1], SHUT_WR);
  std::vector<std::string> out;
  char chunk[8192];
  for (ssize_t n; (n = ::recv(fds[0], chunk, sizeof chunk, 0)) > 0;)
    out.emplace_back(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::close(fds[1]);
  return out;
}

TEST(LineBuffer, WritesWholeLinesWhenFullAndALongLineAlone) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<std::string> lines;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {"unbuffered", 0, {"a\n", "b\n"}, {"a\n", "b\n"}},
      {"held until the end", 16, {"a\n", "b\n", "c\n"}, {"a\nb\nc\n"}},
      {"full: the held lines go first", 6, {"aa\n", "bb\n", "cc\n"}, {"aa\nbb\n", "cc\n"}},
      {"longer than the buffer: alone, after what is held",
       6,
       {"a\n", "0123456789\n", "b\n"},
       {"a\n", "0123456789\n", "b\n"}},
      {"exactly the capacity: alone", 3, {"ab\n", "abc", "d\n"}, {"ab\n", "abc", "d\n"}},
      {"a record of two lines stays together", 8, {"a\n", "x\nError\n"}, {"a\n", "x\nError\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(writes_of(c.lines, c.capacity, SOCK_SEQPACKET), c.writes) << c.name;
}

TEST(LineBuffer, HoldsNoMoreThanPipeBufForAPipeOrSocket) {
  const std::string line(1000, 'x');
  const std::vector<std::string> lines(10, line + "\n");
  for (const auto& w : writes_of(lines, 1 << 20, SOCK_SEQPACKET)) EXPECT_LE(w.size(), std::size_t{PIPE_BUF});

  TempFile file;
  base::LineBuffer buffer(1 << 20);
  for (const auto& l : lines) buffer.add(*file.sink, l);
  EXPECT_EQ(file.contents(), "") << "a file takes the whole capacity";
  buffer.flush();
  EXPECT_EQ(file.contents().size(), 10 * 1001u);
}

TEST(LineBuffer, AnotherDescriptorGetsWhatWasHeldForTheFirstFirst) {
  TempFile a, b;
  base::LineBuffer buffer(100);
  buffer.add(*a.sink, "1\n");
  EXPECT_FALSE(buffer.empty());
  buffer.add(*b.sink, "2\n");
  EXPECT_EQ(a.contents(), "1\n");
  EXPECT_EQ(b.contents(), "");
  buffer.flush();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(b.contents(), "2\n");
}

TEST(LineBuffer, NotesWhenTheOldestLineCame) {
  TempFile file;
  base::LineBuffer buffer(100);
  const auto before = base::LineBuffer::Clock::now();
  buffer.add(*file.sink, "1\n");
  const auto first = buffer.oldest();
  EXPECT_GE(first, before);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  buffer.add(*file.sink, "2\n");
  EXPECT_EQ(buffer.oldest(), first);
}

// The hook tells the holder each time the buffer begins to hold lines again: after a
// flush, after the write a line that does not fit forces, and not for a line written
// alone or one added to lines already held.
TEST(LineBuffer, CallsItsHookWhenItBeginsToHold) {
  TempFile file;
  base::LineBuffer buffer(8);
  int calls = 0;
  buffer.on_hold([](void* n) { ++*static_cast<int*>(n); }, &calls);
  struct Step {
    const char* line;  // nullptr: flush()
    int calls;
  };
  const Step steps[] = {
      {"1\n", 1},  {"2\n", 1},           {nullptr, 1}, {"3\n", 2},   {"4444\n", 2},
      {"55\n", 3}, {"longer line\n", 3}, {"6\n", 4},   {nullptr, 4}, {nullptr, 4},
  };
  for (const auto& step : steps) {
    if (step.line == nullptr)
      buffer.flush();
    else
      buffer.add(*file.sink, step.line);
    EXPECT_EQ(calls, step.calls) << (step.line ? step.line : "flush");
  }
  buffer.on_hold(nullptr, nullptr);
  buffer.add(*file.sink, "7\n");
  EXPECT_EQ(calls, 4);
  buffer.flush();
  EXPECT_EQ(file.contents(), "1\n2\n3\n4444\n55\nlonger line\n6\n7\n");
}

// Threads with their own buffers writing to one file: every line whole, each thread's
// in its order.
TEST(LineBuffer, ThreadsWritingToOneFileKeepLinesWhole) {
  TempFile file;
  constexpr int threads = 4, per_thread = 5000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      base::thread_lines().set_capacity(512);
      for (int i = 0; i < per_thread; ++i)
        base::write_lines(*file.sink, "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
      base::thread_lines().flush();
    });
  for (auto& th : pool) th.join();
  const std::string all = file.contents();
  std::vector<int> next(threads, 0);
  std::size_t start = 0, count = 0;
  for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1, ++count) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(all.substr(start, end - start).c_str(), "thread %d line %d", &t, &i), 2);
    ASSERT_TRUE(t >= 0 && t < threads);
    ASSERT_EQ(i, next[t]++);
  }
  EXPECT_EQ(start, all.size());
  EXPECT_EQ(count, std::size_t{threads * per_thread});
}

}  // namespace
