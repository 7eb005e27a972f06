// Exchange: what an HTTP/1 connection holds only while it reads or answers a request,
// lent by a pool of its worker thread between requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "lib/http/request.h"
#include "lib/http/server/request_reader.h"

namespace http {

// The reader with its input buffer, the request and response being served and the
// bytes being written. A connection that waits for its next request holds none of
// it: nginx frees a kept-alive connection's header buffer in the same way, so that
// thousands of waiting clients cost little more than their sockets.
struct Exchange {
  explicit Exchange(std::size_t max_header_bytes) : reader(max_header_bytes) {}

  RequestReader reader;
  Request request;
  Response response;
  std::string out;                                 // the response head, and a small body after it
  std::size_t head_bytes = 0;                      // of out, when it holds a response
  std::size_t body_bytes = 0;                      // of the response body, written after out
  std::chrono::steady_clock::time_point head_end;  // when the request's head was read
  std::string local_addr;                          // the connection's, taken when a write failure needs it
};

// Exchanges given back by connections of this thread, kept for the next ones up to a
// few dozen, so that a busy connection takes one back from the pool instead of
// allocating its buffers for every request. Thread-local: a connection lives on one
// worker thread, and so do the exchanges it takes and gives back.
class ExchangePool {
 public:
  // An exchange at rest (RequestReader::at_rest) with room for heads of
  // `max_header_bytes`; its request keeps fields of an earlier request until the
  // reader replaces them, all but remote_addr and peer, which the caller sets, as
  // local_addr, which it clears.
  static std::unique_ptr<Exchange> take(std::size_t max_header_bytes);
  // Keeps `exchange` for reuse, or frees it when the pool is full or it grew large.
  // Requires exchange->reader.at_rest().
  static void give_back(std::unique_ptr<Exchange> exchange) noexcept;
  // How many exchanges this thread's pool holds.
  static std::size_t pooled() noexcept;
};

}  // namespace http
