#include "lib/base/fd_write.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

bool sigpipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipe_blocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

// A pipe whose reader is gone: every write to it raises SIGPIPE, whose default
// effect would end this test process.
struct ClosedPipe {
  ClosedPipe() {
    EXPECT_EQ(pipe(fds), 0);
    close(fds[0]);
  }
  ~ClosedPipe() { close(fds[1]); }
  int fds[2];
};

TEST(WriteFully, WritesEveryByteThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string line(1000, 'x');
  base::write_fully(fds[1], line);
  close(fds[1]);
  std::string got(2000, '\0');
  std::size_t n = 0;
  for (ssize_t r; (r = read(fds[0], got.data() + n, got.size() - n)) > 0;) n += static_cast<std::size_t>(r);
  close(fds[0]);
  EXPECT_EQ(got.substr(0, n), line);
}

TEST(WriteFully, AClosedReaderLeavesNoSignalAndTheMaskAsItWas) {
  // On a thread of its own: the mask and the pending set are per thread, and a
  // blocked one would hide a SIGPIPE that the default effect would have acted on.
  std::thread([] {
    ClosedPipe p;
    ASSERT_FALSE(sigpipe_blocked());
    base::write_fully(p.fds[1], "lost line\n");
    EXPECT_FALSE(sigpipe_blocked());
    EXPECT_FALSE(sigpipe_pending());

    base::block_sigpipe_in_this_thread();
    base::write_fully(p.fds[1], "lost line\n");
    base::write_fully(p.fds[1], "another\n");
    EXPECT_TRUE(sigpipe_blocked());
    EXPECT_FALSE(sigpipe_pending());
  }).join();
}

}  // namespace
