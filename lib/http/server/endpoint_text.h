// Endpoint text: a TCP address written the way the server shows peers and listeners, and held as 16 bytes.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "lib/netaddr/address.h"

namespace http {

// "a.b.c.d:port" for IPv4 and for IPv4-mapped IPv6 addresses (as a dual-stack socket
// reports IPv4 peers), "[v6]:port" otherwise, keeping the zone of a scoped address
// ("[fe80::1%eth0]:40000").
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// The endpoint's address, an IPv4 one in its IPv4-mapped form (the zone dropped).
netaddr::Address endpoint_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace http
