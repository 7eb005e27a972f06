// Line buffer: whole log lines a thread keeps for one log sink and writes in batches.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/log_sink.h"

namespace base {

// Holds whole lines for one log sink and writes them to it in batches, so a write
// never splits a line: when a line would not fit, what is held is written first; a
// line of the capacity or longer is written alone. At most the sink's atomic_limit()
// is held (PIPE_BUF for a pipe or a socket, the size the kernel writes whole), so
// that the writes of several threads to one pipe do not mix. The sink must outlive
// the lines held for it. Not thread-safe: one buffer a thread.
class LineBuffer {
 public:
  using Clock = std::chrono::steady_clock;

  // A capacity of 0 writes every line at once.
  explicit LineBuffer(std::size_t capacity = 0) noexcept : capacity_(capacity) {}
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  // Writes what is held.
  ~LineBuffer() { flush(); }

  // Sets the capacity for the lines added from now on (what is held is written first).
  void set_capacity(std::size_t capacity) noexcept;
  std::size_t capacity() const noexcept { return capacity_; }

  // Adds `lines` (one or more whole lines) for `sink`; what is held for another sink
  // is written first.
  void add(LogSink& sink, std::string_view lines);
  // Writes what is held, if anything.
  void flush() noexcept;

  // Calls `hook(arg)` each time the buffer begins to hold lines (the first line added
  // after a write), from add(): the holder's cue to arrange a write in time. nullptr
  // (the default) calls nothing.
  void on_hold(void (*hook)(void*), void* arg) noexcept {
    hook_ = hook;
    hook_arg_ = arg;
  }

  bool empty() const noexcept { return held_.empty(); }
  // When the oldest line held was added; meaningful while !empty().
  Clock::time_point oldest() const noexcept { return oldest_; }

 private:
  void switch_to(LogSink& sink) noexcept;

  std::size_t capacity_;
  std::size_t limit_ = 0;  // capacity_, or less for a pipe or socket
  LogSink* sink_ = nullptr;
  std::string held_;
  Clock::time_point oldest_{};
  void (*hook_)(void*) = nullptr;
  void* hook_arg_ = nullptr;
};

// The calling thread's buffer, of capacity 0 (every line written at once) until the
// thread's loop sets one; a thread that sets one must flush it, when idle and at
// least every `line_flush_interval`.
LineBuffer& thread_lines() noexcept;
inline constexpr std::chrono::milliseconds line_flush_interval{100};

// Writes `lines` through the calling thread's buffer: at once when its capacity is 0.
void write_lines(LogSink& sink, std::string_view lines);

}  // namespace base
