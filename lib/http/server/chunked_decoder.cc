#include "lib/http/server/chunked_decoder.h"

#include <algorithm>

#include "lib/base/hex.h"

namespace http {
namespace {

constexpr std::size_t max_line_bytes = 4096;
constexpr std::size_t max_size_digits = 16;  // a 64-bit size

}  // namespace

ChunkedDecoder::State ChunkedDecoder::end_of_size_line() {
  line_bytes_ = 0;
  if (size_ == 0) return State::trailer_start;
  remaining_ = size_;
  return State::data;
}

ChunkedDecoder::State ChunkedDecoder::step(char c) {
  if (state_ != State::data && ++line_bytes_ > max_line_bytes) return State::error;
  switch (state_) {
    case State::size:
      if (int v = base::hex_value(c); v >= 0) {
        if (++digits_ > max_size_digits) return State::error;
        size_ = size_ * 16 + static_cast<std::uint64_t>(v);
        return State::size;
      }
      if (digits_ == 0) return State::error;
      if (c == '\r') return State::size_lf;
      if (c == '\n') return end_of_size_line();
      return c == ';' || c == ' ' || c == '\t' ? State::extension : State::error;
    case State::extension:
      if (c == '\r') return State::size_lf;
      return c == '\n' ? end_of_size_line() : State::extension;
    case State::size_lf:
      return c == '\n' ? end_of_size_line() : State::error;
    case State::data_cr:
      return c == '\r' ? State::data_lf : State::error;
    case State::data_lf:
      if (c != '\n') return State::error;
      size_ = 0;
      digits_ = 0;
      line_bytes_ = 0;
      return State::size;
    case State::trailer_start:
      if (c == '\r') return State::trailer_lf;
      if (c == '\n') return State::done;
      return State::trailer;
    case State::trailer:
      if (c != '\n') return State::trailer;
      line_bytes_ = 0;
      return State::trailer_start;
    case State::trailer_lf:
      return c == '\n' ? State::done : State::error;
    case State::data:
    case State::done:
    case State::error:
      break;
  }
  return state_;
}

std::size_t ChunkedDecoder::feed(std::string_view in) {
  std::size_t used = 0;
  while (used < in.size() && state_ != State::done && state_ != State::error) {
    if (state_ == State::data) {
      std::uint64_t n = std::min<std::uint64_t>(remaining_, in.size() - used);
      remaining_ -= n;
      data_bytes_ += n;
      used += static_cast<std::size_t>(n);
      if (remaining_ == 0) state_ = State::data_cr;
      continue;
    }
    state_ = step(in[used++]);
  }
  return used;
}

}  // namespace http
