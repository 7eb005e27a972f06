// PROXY reader: takes the PROXY header off an accepted connection before it is served.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/http/server/server.h"
#include "lib/netaddr/prefix.h"

namespace http {

// Whom a connection behind a proxy is served for.
struct ProxiedRemote {
  netaddr::Address address;  // the header's source, or the peer's for a LOCAL command
  std::string text;          // the remote address text the connection is served with
};

// Reads the PROXY header (v1 or v2) from `socket`, within `deadline`, and reading not
// one byte past it; only from a peer in `proxies`. Gives the remote address the
// connection is served with (its text "host:port": the header's source, or the peer's
// own for a LOCAL command), or nullopt after logging one line "http: PROXY header error from
// <peer>: <reason>"; the caller then closes the connection.
boost::asio::awaitable<std::optional<ProxiedRemote>> read_proxy_header(WorkerSocket& socket,
                                                                       const boost::asio::ip::tcp::endpoint& peer,
                                                                       const std::vector<netaddr::Prefix>& proxies,
                                                                       std::chrono::nanoseconds deadline);

}  // namespace http
