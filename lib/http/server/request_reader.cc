#include "lib/http/server/request_reader.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>
#include <string_view>

namespace http {
namespace {

constexpr std::size_t initial_buffer = 4 * 1024;
constexpr std::size_t min_read = 1024;
constexpr std::size_t keep_buffer = 64 * 1024;  // a larger buffer is given back between requests

// The length of the head at the front of `data` (up to and including the empty line
// ending it), or nullopt; `scanned` is where the search resumes next time.
std::optional<std::size_t> find_head_end(std::string_view data, std::size_t& scanned) {
  std::size_t i = scanned;
  while ((i = data.find('\n', i)) != std::string_view::npos) {
    if (data.size() - i < 2) break;
    if (data[i + 1] == '\n') return i + 2;
    if (data[i + 1] == '\r') {
      if (data.size() - i < 3) break;
      if (data[i + 2] == '\n') return i + 3;
    }
    ++i;
  }
  scanned = i == std::string_view::npos ? data.size() : i;
  return std::nullopt;
}

}  // namespace

RequestReader::RequestReader(std::size_t max_header_bytes)
    : max_header_bytes_(max_header_bytes), buf_(initial_buffer) {}

std::span<char> RequestReader::space() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (buf_.size() - end_ < min_read && begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  std::size_t limit = max_header_bytes_ + read_slack;  // what one head may occupy
  if (end_ == buf_.size() && buf_.size() < limit) buf_.resize(std::min(buf_.size() * 2, limit));
  std::size_t room = buf_.size() - end_;
  if (state_ == State::head || state_ == State::ready) room = std::min(room, limit - (end_ - begin_));
  return {buf_.data() + end_, room};
}

void RequestReader::restart(std::size_t max_header_bytes) noexcept {
  assert(at_rest());
  max_header_bytes_ = max_header_bytes;
  begin_ = end_ = scanned_ = 0;
}

void RequestReader::abandon_body() noexcept {
  if (state_ == State::body) state_ = State::abandoned;
}

RequestReader::Status RequestReader::become_ready(bool body_left) {
  body_left_ = body_left;
  state_ = State::ready;
  shrink_buffer();
  return Status::ready;
}

// A buffer grown by one large head is given back once that head is parsed rather than
// after its answer: while the answer waits for a peer that does not read, the
// connection would hold it for nothing. What is left of the input moves along.
void RequestReader::shrink_buffer() {
  const std::size_t left = end_ - begin_;
  if (buf_.size() <= keep_buffer || left > keep_buffer) return;
  std::vector<char> smaller(std::max(initial_buffer, left));
  std::memcpy(smaller.data(), buf_.data() + begin_, left);
  buf_.swap(smaller);
  begin_ = 0;
  end_ = left;
}

RequestReader::Status RequestReader::fail(ReadError e) noexcept {
  error_ = e;
  state_ = State::stopped;
  return Status::failed;
}

void RequestReader::start_next_request() {
  state_ = State::head;
  scanned_ = 0;
  if (begin_ == end_ && buf_.size() > keep_buffer) {
    std::vector<char>(initial_buffer).swap(buf_);
    begin_ = end_ = 0;
  }
}

RequestReader::Status RequestReader::next(Request& request) {
  switch (state_) {
    case State::ready:
      if (body_left_) return fail(ReadError::bad_request);
      start_next_request();
      return read_head(request);
    case State::head:
      return read_head(request);
    case State::body:
      return drop_body();
    case State::abandoned:
      return become_ready(true);
    case State::stopped:
      break;
  }
  return Status::failed;
}

RequestReader::Status RequestReader::read_head(Request& request) {
  std::string_view data(buf_.data() + begin_, end_ - begin_);
  // RFC 9112 section 2.2: empty lines before a request line (a client's stray CRLF
  // after a body) are ignored. They leave the buffer as they come, so they take no room.
  std::size_t blank = 0;
  while (blank < data.size() &&
         (data[blank] == '\n' || (data[blank] == '\r' && blank + 1 < data.size() && data[blank + 1] == '\n')))
    blank += data[blank] == '\n' ? 1 : 2;
  if (blank > 0) {
    begin_ += blank;
    data.remove_prefix(blank);
    scanned_ = 0;
  }
  std::optional<std::size_t> end = find_head_end(data, scanned_);
  if (!end) return data.size() > max_header_bytes_ ? fail(ReadError::header_too_large) : Status::need_more;
  if (*end > max_header_bytes_) return fail(ReadError::header_too_large);
  head_ = parse_request_head(data.substr(0, *end), request);
  if (head_.error != ReadError::none) return fail(head_.error);
  begin_ += *end;
  switch (head_.framing) {
    case BodyFraming::none:
      return become_ready(false);
    case BodyFraming::length:
      // An unread body cannot be told from the next request: past the limit, or when
      // the client waits for a 100 Continue that never comes, the connection ends.
      if (head_.expect_continue || head_.content_length >= max_dropped_body) return become_ready(true);
      body_remaining_ = head_.content_length;
      break;
    case BodyFraming::chunked:
      if (head_.expect_continue) return become_ready(true);
      chunked_ = ChunkedDecoder();
      break;
  }
  state_ = State::body;
  return drop_body();
}

RequestReader::Status RequestReader::drop_body() {
  std::string_view data(buf_.data() + begin_, end_ - begin_);
  if (head_.framing == BodyFraming::length) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(body_remaining_, data.size()));
    begin_ += n;
    body_remaining_ -= n;
    return body_remaining_ == 0 ? become_ready(false) : Status::need_more;
  }
  begin_ += chunked_.feed(data);
  switch (chunked_.status()) {
    case ChunkedDecoder::Status::done:
      return become_ready(false);
    case ChunkedDecoder::Status::error:
      return fail(ReadError::bad_request);  // read before the answer, so the answer is 400
    case ChunkedDecoder::Status::more:
      break;
  }
  return chunked_.data_bytes() > max_dropped_body ? become_ready(true) : Status::need_more;
}

}  // namespace http
