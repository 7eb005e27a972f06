#include "lib/http/h2/frame_cursor.h"

#include <algorithm>

namespace http {

std::size_t FrameCursor::next(std::string_view bytes, std::optional<Header>& header) noexcept {
  header.reset();
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (skip_ > 0) {
      std::size_t n = std::min(skip_, bytes.size() - at);
      skip_ -= n;
      at += n;
      continue;
    }
    std::size_t n = std::min(head_.size() - head_bytes_, bytes.size() - at);
    std::copy_n(bytes.data() + at, n, head_.data() + head_bytes_);
    head_bytes_ += n;
    at += n;
    if (head_bytes_ < head_.size()) break;
    // RFC 9113 section 4.1: a 24-bit length, the type, the flags, a reserved bit and
    // a 31-bit stream identifier.
    head_bytes_ = 0;
    Header h;
    h.length = std::size_t{head_[0]} << 16 | std::size_t{head_[1]} << 8 | head_[2];
    h.type = head_[3];
    h.flags = head_[4];
    h.stream_id = static_cast<int32_t>(
        (uint32_t{head_[5]} << 24 | uint32_t{head_[6]} << 16 | uint32_t{head_[7]} << 8 | head_[8]) & 0x7fffffff);
    skip_ = h.length;
    if (h.type < 32 && (stops_at_ >> h.type & 1)) {
      header = h;
      return at;
    }
  }
  return at;
}

}  // namespace http
