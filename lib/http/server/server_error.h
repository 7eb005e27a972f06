// Server errors: the codes with which serving a server instance ends.
#pragma once

#include <system_error>

#include "lib/base/error.h"

namespace http {

// The codes of the server's own error category.
enum class ServerErrc {
  server_closed = 1,      // the instance was shut down
  already_serving = 2,    // serve() was called while the instance was serving
  deadline_exceeded = 3,  // a graceful shutdown's deadline passed with connections left
};

// The category of ServerErrc codes; its name is "http.server".
const std::error_category& server_category() noexcept;

std::error_code make_error_code(ServerErrc e) noexcept;

// The error serve() returns once the instance has been shut down: "http: Server closed".
base::Error server_closed_error();

// True when `e` is the server-closed error.
bool is_server_closed(const base::Error& e) noexcept;

}  // namespace http

template <>
struct std::is_error_code_enum<http::ServerErrc> : std::true_type {};
