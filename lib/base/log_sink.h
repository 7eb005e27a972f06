// Log sink: one log descriptor that many threads write whole lines to without ever waiting for its reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace base {

// Lines go out with one write(2) each from the thread that writes them, as long as the
// descriptor takes them at once. A pipe, a socket or a terminal whose reader falls
// behind would make that write wait: such a descriptor is written without waiting (a
// descriptor of its own opened with O_NONBLOCK through /proc/self/fd, or send() with
// MSG_DONTWAIT), and a line it cannot take now goes to a bounded queue that one writer
// thread drains, waiting on the reader in the callers' stead. While the queue holds
// lines every line joins it, so none passes one that waits and none lands inside a
// line written in parts. A line the queue has no room for is dropped and counted.
//
// Writes never split a line: to a pipe or a socket the writer writes at most PIPE_BUF
// bytes of whole lines at a time, the size the kernel keeps whole; a longer line goes
// through the queue. A regular file is written at once (it waits on the disk, never on
// a reader): a short write is finished, and when it cannot be (a full file system) the
// rest is dropped and counted, and the next write begins with a newline, so the cut
// line is never glued to the next. A file opened for appending (O_APPEND) is written
// with pwrite(2), which appends there as write(2) does but takes no lock on the
// descriptor's offset, which the writing threads would otherwise queue on.
//
// Failures are not reported to the writers: dropped lines are counted, and reported
// through the drop hook. Thread-safe.
class LogSink {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Bytes the queue holds at most.
    std::size_t queue_bytes = std::size_t{1} << 20;
    // Every line through the queue, as when the descriptor cannot be written without
    // waiting; for tests.
    bool always_queue = false;
    // Called from the writer thread when lines were dropped, with the count since the
    // last call and the count in all: at once after the first drop, then at most once
    // every `report_interval`, and at stop(). Empty: no report.
    std::function<void(std::uint64_t dropped, std::uint64_t total)> on_dropped;
    std::chrono::milliseconds report_interval{10'000};
  };

  // Writes to `fd`, which stays the caller's: stop() and the destructor do not close it.
  explicit LogSink(int fd) : LogSink(fd, Options{}) {}
  LogSink(int fd, Options options);
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  // stop() with a bound of one second.
  ~LogSink();

  // Writes `lines` (one or more whole lines, each ending in a newline) now, or queues
  // them, or drops and counts them. Never waits for a reader.
  void write(std::string_view lines) noexcept;

  // The most bytes of lines one write keeps whole: PIPE_BUF for a pipe, a socket or a
  // terminal, unbounded (SIZE_MAX) for a file.
  std::size_t atomic_limit() const noexcept;

  // Waits until every queued line has been written, at most `bound`; true when none is
  // left. Lines written meanwhile by other threads may be left.
  bool drain(std::chrono::milliseconds bound);

  // Makes `new_fd` the sink's descriptor from now on, under the sink's descriptor
  // number (dup2), once the queued lines have gone to the old one (waiting at most
  // `bound` for them; what is left then goes to the new one). Closes `new_fd`. For the
  // reopening of a log file; call it from one thread at a time.
  void replace(int new_fd, std::chrono::milliseconds bound);

  // Writes the queued lines for at most `bound`, drops and counts what is left, reports
  // the drops and ends the writer thread. Lines written after it are written at once
  // or dropped. Idempotent.
  void stop(std::chrono::milliseconds bound);

  // Lines dropped since the sink was made.
  std::uint64_t dropped_lines() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace base
