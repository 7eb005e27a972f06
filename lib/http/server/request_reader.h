// RequestReader: turns the bytes of one HTTP/1.x connection into requests, without I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/http/request.h"
#include "lib/http/server/chunked_decoder.h"
#include "lib/http/server/request_head.h"

namespace http {

// The caller reads into space(), commit()s what arrived and calls next() until it
// stops asking for more. A request's body is read and dropped before the request is
// reported ready; a body larger than max_dropped_body, or one announced with
// "Expect: 100-continue", is left unread and the request is ready with body_left().
// One reader per connection; not thread-safe.
class RequestReader {
 public:
  static constexpr std::size_t max_dropped_body = 256 * 1024;
  // Bytes a request head may take beyond the header limit before reading stops.
  static constexpr std::size_t read_slack = 4096;

  enum class Status { need_more, ready, failed };

  explicit RequestReader(std::size_t max_header_bytes);

  // Free space for the next read: never empty while next() asks for more.
  std::span<char> space();
  // Appends the first `n` bytes of space() to the input.
  void commit(std::size_t n) noexcept { end_ += n; }

  // Advances over the input. ready: `request` holds the next request (all its fields
  // but remote_addr replaced) and head() its framing; failed: error() says why, and
  // the connection can carry nothing more. After ready, the next call starts on the
  // following request; after failed or a ready with body_left(), it fails again.
  Status next(Request& request);

  ReadError error() const noexcept { return error_; }
  const HeadInfo& head() const noexcept { return head_; }
  // True once a byte of the request after the last ready one has arrived.
  bool started() const noexcept { return end_ > begin_ || state_ == State::body; }
  // True while the head of the current request is parsed and its body is being dropped.
  bool in_body() const noexcept { return state_ == State::body; }
  // After ready: part of the body was not read, so the connection must close.
  bool body_left() const noexcept { return body_left_; }
  // The peer sent no more: a request whose body is being dropped becomes ready with
  // body_left(); otherwise nothing changes.
  void abandon_body() noexcept;

  // True when no request is under way: none has begun, or the last one was reported
  // ready with its body wholly read, and no byte of a next one has arrived. A reader
  // at rest can wait in a pool (ExchangePool) for any connection.
  bool at_rest() const noexcept {
    return begin_ == end_ && (state_ == State::head || (state_ == State::ready && !body_left_));
  }
  // Makes a reader at rest start afresh, heads now limited to `max_header_bytes`.
  void restart(std::size_t max_header_bytes) noexcept;
  // The bytes its input buffer holds.
  std::size_t buffer_capacity() const noexcept { return buf_.capacity(); }

 private:
  enum class State { head, body, ready, abandoned, stopped };
  Status read_head(Request& request);
  Status drop_body();
  Status become_ready(bool body_left);
  void shrink_buffer();
  Status fail(ReadError e) noexcept;
  void start_next_request();

  std::size_t max_header_bytes_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;  // unconsumed input
  std::size_t scanned_ = 0;          // head bytes already searched for the empty line
  State state_ = State::head;
  HeadInfo head_;
  std::uint64_t body_remaining_ = 0;
  ChunkedDecoder chunked_;
  bool body_left_ = false;
  ReadError error_ = ReadError::none;
};

}  // namespace http
