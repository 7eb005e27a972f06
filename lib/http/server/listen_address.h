// Listening address: "host:port" text turned into a listening TCP socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/host_port.h"

namespace http {

// Opens `acceptor` (closed on entry) listening on `address` with SO_REUSEADDR: an empty
// host is every local address, IPv4 and IPv6 (one dual-stack socket); a host name is
// resolved now, its first IPv4 address preferred; the port is decimal or a service
// name, 0 letting the system choose. Failures read like "listen tcp :8080: bind:
// address already in use" or "listen tcp: address 8080: missing port in address";
// the code is the errno of the failed call, or invalid_argument for bad text.
base::Result<void> listen_on(boost::asio::ip::tcp::acceptor& acceptor, std::string_view address);

}  // namespace http
