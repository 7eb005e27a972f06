#include "lib/base/fd_write.h"

#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace base {
namespace {

thread_local bool sigpipe_blocked = false;

sigset_t sigpipe_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

// A write that fails with EPIPE raised a SIGPIPE directed at this thread, where it is
// blocked: take it back. The thread's own pending signals are taken before those of
// the process, so a SIGPIPE sent from outside is not the one taken.
void drain_sigpipe() noexcept {
  const sigset_t set = sigpipe_set();
  const timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

void write_blocked(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) drain_sigpipe();
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Runs `write` (one system call that returns a count or -1) with SIGPIPE kept back.
template <typename Write>
long guarded(Write write) noexcept {
  const auto once = [&] {
    long n;
    while ((n = write()) < 0 && errno == EINTR) {
    }
    if (n < 0 && errno == EPIPE) {
      const int saved = errno;
      drain_sigpipe();
      errno = saved;
    }
    return n;
  };
  if (sigpipe_blocked) return once();
  const sigset_t set = sigpipe_set();
  sigset_t old;
  if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0) return once();
  const long n = once();
  const int saved = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

}  // namespace

long write_once(int fd, std::string_view bytes) noexcept {
  return guarded([&] { return static_cast<long>(::write(fd, bytes.data(), bytes.size())); });
}

long write_once(int fd, const iovec* iov, int count) noexcept {
  return guarded([&] { return static_cast<long>(::writev(fd, iov, count)); });
}

long append_once(int fd, std::string_view bytes) noexcept {
  return guarded([&] { return static_cast<long>(::pwrite(fd, bytes.data(), bytes.size(), 0)); });
}

long append_once(int fd, const iovec* iov, int count) noexcept {
  return guarded([&] { return static_cast<long>(::pwritev(fd, iov, count, 0)); });
}

void block_sigpipe_in_this_thread() noexcept {
  const sigset_t set = sigpipe_set();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0) sigpipe_blocked = true;
}

void write_fully(int fd, std::string_view bytes) noexcept {
  if (sigpipe_blocked) return write_blocked(fd, bytes);
  // Blocked only for the write: a SIGPIPE from outside that arrives meanwhile waits
  // in the process's pending set and acts once the mask is restored.
  const sigset_t set = sigpipe_set();
  sigset_t old;
  if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0) return write_blocked(fd, bytes);
  write_blocked(fd, bytes);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace base
