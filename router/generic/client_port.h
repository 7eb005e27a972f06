// The client port: always the connection's, whatever the trusted header says.
#pragma once

#include <string_view>

#include "lib/http/request.h"

namespace korvel::router {

// The text after the last ":" of the connection's remote address.
inline std::string_view clientPort(const http::Request& r) {
  auto colon = r.remote_addr.rfind(':');
  return colon == std::string::npos ? std::string_view() : std::string_view(r.remote_addr).substr(colon + 1);
}

}  // namespace korvel::router
