#include "lib/base/log_sink.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "lib/base/fd_write.h"

namespace base {
namespace {

// How the descriptor is written. A pipe or a terminal shares its open file description
// (and so O_NONBLOCK) with every process that holds it: setting the flag on it would
// change the writes of a shell or of a process beside this one, so a description of
// its own is opened for it.
enum class Kind {
  appended,     // a regular file opened for appending: as `file`, with pwrite (fd_write.h's append_once)
  file,         // a regular file (or what cannot be told): written at once, waiting on the disk only
  nonblocking,  // a pipe or character device, written through its own O_NONBLOCK description
  socket,       // a socket, written with MSG_DONTWAIT
  queued,       // a pipe or character device that could not be opened anew: every line through the queue
};

struct Classified {
  Kind kind;
  int nonblocking_fd;
};

Classified classify(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {Kind::file, -1};
  if (S_ISREG(st.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    return {flags >= 0 && (flags & O_APPEND) != 0 ? Kind::appended : Kind::file, -1};
  }
  if (S_ISSOCK(st.st_mode)) return {Kind::socket, -1};
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return {Kind::file, -1};
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  return own >= 0 ? Classified{Kind::nonblocking, own} : Classified{Kind::queued, -1};
}

std::uint64_t lines_in(std::string_view bytes) noexcept {
  return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// The first `limit` bytes of `bytes` or fewer, ending after a newline, or the first
// line whole when it is longer.
std::size_t whole_lines_within(std::string_view bytes, std::size_t limit) noexcept {
  if (bytes.size() <= limit) return bytes.size();
  const std::size_t last = bytes.rfind('\n', limit - 1);
  if (last != std::string_view::npos) return last + 1;
  const std::size_t first = bytes.find('\n');
  return first == std::string_view::npos ? bytes.size() : first + 1;
}

}  // namespace

struct LogSink::State {
  State(int fd_, Options options_) : fd(fd_), options(std::move(options_)) {
    const Classified c = classify(fd);
    kind.store(c.kind);
    nonblocking_fd.store(c.nonblocking_fd);
  }
  ~State() {
    if (nonblocking_fd >= 0) ::close(nonblocking_fd);
  }

  const int fd;
  const Options options;
  std::atomic<Kind> kind{Kind::file};
  std::atomic<int> nonblocking_fd{-1};
  // Set while the queue holds lines or the writer writes them: every line joins it.
  std::atomic<bool> backlog{false};
  // Set when a write cut a line: the next one begins with a newline.
  std::atomic<bool> torn{false};
  std::atomic<std::uint64_t> dropped{0};

  std::mutex mutex;
  std::condition_variable wake;  // the writer's: lines queued, drops to report, stop
  std::condition_variable idle;  // drain()'s: the queue is empty
  std::string pending;
  bool writing = false;
  bool started = false;
  bool stopping = false;
  bool finished = false;
  Clock::time_point deadline = Clock::time_point::max();
  std::uint64_t reported = 0;
  Clock::time_point last_report = Clock::time_point::min();
  std::thread thread;

  bool waits_for_reader() const noexcept { return waits(kind.load(std::memory_order_relaxed)); }
  static bool waits(Kind k) noexcept { return k != Kind::file && k != Kind::appended; }

  // One attempt at `bytes`, after a newline when the last write cut a line; never waits
  // for a reader. The bytes of `bytes` written, or -1 with errno.
  long attempt(std::string_view bytes) noexcept {
    const Kind k = kind.load(std::memory_order_acquire);
    const bool newline = torn.load(std::memory_order_relaxed) && torn.exchange(false);
    if (!newline && k == Kind::appended) return append_once(fd, bytes);  // the usual case: one system call
    if (!newline && k != Kind::socket)
      return write_once(k == Kind::nonblocking ? nonblocking_fd.load(std::memory_order_relaxed) : fd, bytes);
    iovec iov[2] = {{const_cast<char*>("\n"), 1}, {const_cast<char*>(bytes.data()), bytes.size()}};
    iovec* first = newline ? iov : iov + 1;
    const int count = newline ? 2 : 1;
    long n;
    if (k == Kind::socket) {
      msghdr msg{};
      msg.msg_iov = first;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      while ((n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
      }
    } else if (k == Kind::appended) {
      n = append_once(fd, first, count);
    } else {
      n = write_once(k == Kind::nonblocking ? nonblocking_fd.load() : fd, first, count);
    }
    if (!newline) return n;
    if (n <= 0) torn.store(true);  // the newline is still owed
    return n <= 0 ? n : n - 1;
  }

  // Waits until the descriptor takes bytes, until `until`; false when it is passed.
  bool wait_writable(Clock::time_point until) noexcept {
    const Clock::time_point now = Clock::now();
    if (now >= until) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    const Kind k = kind.load(std::memory_order_acquire);
    pollfd p{k == Kind::nonblocking ? nonblocking_fd.load() : fd, POLLOUT, 0};
    // A bounded wait, so that stop() is seen and drops are reported while the reader
    // sleeps.
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    std::unique_lock lock(mutex);
    report(lock, false);
    return true;
  }

  // Writes `bytes` whole, waiting for the reader (with poll, for a descriptor that does
  // not wait) up to the stop deadline; the bytes written. Counts and marks what is lost.
  std::size_t write_all(std::string_view bytes, bool may_wait) noexcept {
    std::size_t done = 0;
    bool progress = true;  // a write that took nothing of `bytes` (but an owed newline) once
    while (done < bytes.size()) {
      const long n = attempt(bytes.substr(done));
      if (n > 0 || (n == 0 && progress)) {
        progress = n > 0;
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && may_wait) {
        if (wait_writable(deadline_now())) continue;
      }
      break;
    }
    if (done < bytes.size()) {
      // A line cut just before its newline is whole once the owed newline is written.
      const std::string_view rest = bytes.substr(done);
      const bool cut = done > 0 && bytes[done - 1] != '\n';
      dropped.fetch_add(lines_in(rest) - (cut && rest.front() == '\n' ? 1 : 0), std::memory_order_relaxed);
      if (cut) torn.store(true);
    }
    return done;
  }

  Clock::time_point deadline_now() {
    std::lock_guard lock(mutex);
    return deadline;
  }

  // Under `mutex`: starts the writer thread when it has not run yet; false when it
  // cannot run (stopped, or no thread could be made).
  bool ensure_writer(const std::shared_ptr<State>& self) noexcept {
    if (started || stopping) return started && !finished && !stopping;
    started = true;
    try {
      thread = std::thread([self] { self->run(); });
    } catch (...) {
      finished = true;
      return false;
    }
    return true;
  }

  void enqueue(const std::shared_ptr<State>& self, std::string_view lines, bool continuation) {
    {
      std::lock_guard lock(mutex);
      const bool room = pending.size() + lines.size() <= options.queue_bytes || continuation;
      if (!ensure_writer(self) || !room) {
        dropped.fetch_add(lines_in(lines), std::memory_order_relaxed);
        if (continuation) torn.store(true);
      } else {
        if (continuation)
          pending.insert(0, lines);
        else
          pending.append(lines);
        backlog.store(true, std::memory_order_release);
      }
    }
    wake.notify_one();
  }

  void note_drops(const std::shared_ptr<State>& self) {
    {
      std::lock_guard lock(mutex);
      ensure_writer(self);
    }
    wake.notify_one();
  }

  void write_batch(std::string_view batch) noexcept {
    const std::size_t limit = waits_for_reader() ? PIPE_BUF : std::numeric_limits<std::size_t>::max();
    while (!batch.empty()) {
      const std::size_t n = whole_lines_within(batch, limit);
      write_all(batch.substr(0, n), true);
      batch.remove_prefix(n);
    }
  }

  // Under `lock`: calls the drop hook when drops are due for a report.
  void report(std::unique_lock<std::mutex>& lock, bool now) {
    const std::uint64_t total = dropped.load(std::memory_order_relaxed);
    if (total == reported) return;
    const Clock::time_point t = Clock::now();
    if (!now && last_report != Clock::time_point::min() && t - last_report < options.report_interval) return;
    const std::uint64_t since = total - reported;
    reported = total;
    last_report = t;
    if (!options.on_dropped) return;
    lock.unlock();
    options.on_dropped(since, total);
    lock.lock();
  }

  void run() {
    block_sigpipe_in_this_thread();
    std::string batch;
    std::unique_lock lock(mutex);
    for (;;) {
      if (!pending.empty() && Clock::now() < deadline) {
        batch.swap(pending);
        writing = true;
        lock.unlock();
        write_batch(batch);
        batch.clear();
        lock.lock();
        writing = false;
        continue;
      }
      if (!pending.empty()) {  // the stop deadline has passed
        dropped.fetch_add(lines_in(pending), std::memory_order_relaxed);
        pending.clear();
      }
      backlog.store(false, std::memory_order_release);
      idle.notify_all();
      report(lock, stopping);
      if (stopping) break;
      if (dropped.load(std::memory_order_relaxed) != reported)
        wake.wait_until(lock, last_report + options.report_interval);
      else
        wake.wait(lock);
    }
    finished = true;
    idle.notify_all();
  }
};

LogSink::LogSink(int fd, Options options) : state_(std::make_shared<State>(fd, std::move(options))) {}

LogSink::~LogSink() { stop(std::chrono::seconds(1)); }

void LogSink::write(std::string_view lines) noexcept {
  State& s = *state_;
  if (lines.empty()) return;
  const Kind kind = s.kind.load(std::memory_order_acquire);
  const bool queue = kind == Kind::queued || s.options.always_queue ||
                     (State::waits(kind) && lines.size() > PIPE_BUF) || s.backlog.load(std::memory_order_acquire);
  if (queue) return s.enqueue(state_, lines, false);
  const std::uint64_t dropped_before = s.dropped.load(std::memory_order_relaxed);
  if (!State::waits(kind)) {
    s.write_all(lines, false);
  } else {
    const long n = s.attempt(lines);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return s.enqueue(state_, lines, false);
    if (n < 0)
      s.dropped.fetch_add(lines_in(lines), std::memory_order_relaxed);
    else if (static_cast<std::size_t>(n) < lines.size())  // a socket took part: the rest goes first
      return s.enqueue(state_, lines.substr(static_cast<std::size_t>(n)), true);
  }
  if (s.dropped.load(std::memory_order_relaxed) != dropped_before) s.note_drops(state_);
}

std::size_t LogSink::atomic_limit() const noexcept {
  return state_->waits_for_reader() ? PIPE_BUF : std::numeric_limits<std::size_t>::max();
}

bool LogSink::drain(std::chrono::milliseconds bound) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.wake.notify_one();
  return s.idle.wait_for(lock, bound, [&s] { return s.finished || (s.pending.empty() && !s.writing); }) &&
         s.pending.empty() && !s.writing;
}

void LogSink::replace(int new_fd, std::chrono::milliseconds bound) {
  drain(bound);
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  ::dup2(new_fd, s.fd);
  ::close(new_fd);
  const Classified c = classify(s.fd);
  // A descriptor of its own that a worker may be writing to is replaced under its
  // number, never closed while in use.
  const int own = s.nonblocking_fd.load();
  if (c.nonblocking_fd >= 0 && own >= 0) {
    ::dup2(c.nonblocking_fd, own);
    ::close(c.nonblocking_fd);
  } else if (c.nonblocking_fd >= 0) {
    s.nonblocking_fd.store(c.nonblocking_fd, std::memory_order_release);
  }
  s.kind.store(c.kind, std::memory_order_release);
  s.torn.store(false);
}

void LogSink::stop(std::chrono::milliseconds bound) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.stopping) return;
  s.stopping = true;
  s.deadline = Clock::now() + bound;
  if (!s.started) return;
  s.wake.notify_one();
  // A write that waits in the kernel (a file on a hung disk) is not waited for past
  // the bound: the thread is left to end on its own, with the state it shares.
  const bool ended = s.idle.wait_for(lock, bound + std::chrono::milliseconds(500), [&s] { return s.finished; });
  lock.unlock();
  if (ended)
    s.thread.join();
  else
    s.thread.detach();
}

std::uint64_t LogSink::dropped_lines() const noexcept { return state_->dropped.load(std::memory_order_relaxed); }

}  // namespace base
