#include "lib/base/line_buffer.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>

#include "lib/base/fd_write.h"

namespace base {

void LineBuffer::set_capacity(std::size_t capacity) noexcept {
  flush();
  capacity_ = capacity;
  fd_ = -1;
}

// A write of more than PIPE_BUF bytes to a pipe may be taken in parts, between which
// another thread's write can land (pipe(7)); a stream socket gives no more.
void LineBuffer::switch_to(int fd) noexcept {
  flush();
  fd_ = fd;
  limit_ = capacity_;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
    limit_ = std::min<std::size_t>(limit_, PIPE_BUF);
}

void LineBuffer::add(int fd, std::string_view lines) {
  if (fd != fd_) switch_to(fd);
  if (held_.size() + lines.size() > limit_) flush();
  if (lines.size() >= limit_) {
    write_fully(fd, lines);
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
  write_fully(fd_, held_);
  held_.clear();
}

LineBuffer& thread_lines() noexcept {
  thread_local LineBuffer lines;
  return lines;
}

void write_lines(int fd, std::string_view lines) {
  LineBuffer& buffer = thread_lines();
  if (buffer.capacity() == 0) return write_fully(fd, lines);
  buffer.add(fd, lines);
}

}  // namespace base
