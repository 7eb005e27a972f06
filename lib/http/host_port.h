// Host and port: splitting a "host:port" address text.
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace http {

// Views into the split text.
struct HostPort {
  std::string_view host;  // without brackets
  std::string_view port;
};

// Splits "host:port", "[v6]:port" or ":port" at the last colon, by the rules of Go's
// net.SplitHostPort. Fails with "address <address>: missing port in address" and the
// other texts of those rules.
base::Result<HostPort> split_host_port(std::string_view address);

}  // namespace http
