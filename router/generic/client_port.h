// The client port: the connection's, or the trusted port header's behind a proxy.
#pragma once

#include <string_view>

#include "lib/http/context.h"

namespace korvel::router {

// The port of the request's client address (http::client_address).
inline std::string_view clientPort(const http::Context& c) { return c.client().port; }

}  // namespace korvel::router
