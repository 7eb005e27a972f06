// Request observer: what the engine tells a watcher of each request it has answered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/http/request.h"

namespace http {

// Called on the serving thread, concurrently across threads, after the engine has
// built the response and before the server writes it. Must not block or throw.
class RequestObserver {
 public:
  // How the engine answered, when not by a route (routes are numbered 0, 1, ... in
  // their order of registration).
  static constexpr std::size_t not_found = static_cast<std::size_t>(-1);
  static constexpr std::size_t redirect = static_cast<std::size_t>(-2);

  virtual ~RequestObserver() = default;
  // `latency_ns`: from the engine's entry to the end of the response's building.
  virtual void on_request(std::size_t route, const Request& request, const Response& response,
                          std::int64_t latency_ns) noexcept = 0;
};

}  // namespace http
