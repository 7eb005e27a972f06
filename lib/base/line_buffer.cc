#include "lib/base/line_buffer.h"

#include <algorithm>

namespace base {

void LineBuffer::set_capacity(std::size_t capacity) noexcept {
  flush();
  capacity_ = capacity;
  sink_ = nullptr;
}

// A write of more than PIPE_BUF bytes to a pipe may be taken in parts, between which
// another thread's write can land (pipe(7)); a stream socket gives no more.
void LineBuffer::switch_to(LogSink& sink) noexcept {
  flush();
  sink_ = &sink;
  limit_ = std::min(capacity_, sink.atomic_limit());
}

void LineBuffer::add(LogSink& sink, std::string_view lines) {
  if (&sink != sink_) switch_to(sink);
  if (held_.size() + lines.size() > limit_) flush();
  if (lines.size() >= limit_) {
    sink.write(lines);
    return;
  }
  const bool first = held_.empty();
  if (first) {
    if (held_.capacity() < limit_) held_.reserve(limit_);
    oldest_ = Clock::now();
  }
  held_.append(lines);
  if (first && hook_ != nullptr) hook_(hook_arg_);
}

void LineBuffer::flush() noexcept {
  if (held_.empty()) return;
  sink_->write(held_);
  held_.clear();
}

LineBuffer& thread_lines() noexcept {
  thread_local LineBuffer lines;
  return lines;
}

void write_lines(LogSink& sink, std::string_view lines) {
  LineBuffer& buffer = thread_lines();
  if (buffer.capacity() == 0) return sink.write(lines);
  buffer.add(sink, lines);
}

}  // namespace base
