// ChunkedDecoder: follows a chunked request body to its end, dropping its data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

// The chunked coding of RFC 9112 section 7.1: hex size lines (extensions ignored, at
// most 4096 bytes each), data followed by CRLF, a zero-size chunk, trailer lines and
// an empty line. Data and trailers are not kept.
class ChunkedDecoder {
 public:
  enum class Status { more, done, error };

  // Consumes bytes from the front of `in` and returns how many; stops at the end of
  // the body or at the first malformed byte (status() tells which).
  std::size_t feed(std::string_view in);

  Status status() const noexcept {
    return state_ == State::done ? Status::done : state_ == State::error ? Status::error : Status::more;
  }
  // Chunk data seen so far.
  std::uint64_t data_bytes() const noexcept { return data_bytes_; }

 private:
  enum class State {
    size,
    extension,
    size_lf,
    data,
    data_cr,
    data_lf,
    trailer_start,
    trailer,
    trailer_lf,
    done,
    error
  };
  State end_of_size_line();
  State step(char c);

  State state_ = State::size;
  std::uint64_t size_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint64_t data_bytes_ = 0;
  std::size_t digits_ = 0;
  std::size_t line_bytes_ = 0;
};

}  // namespace http
