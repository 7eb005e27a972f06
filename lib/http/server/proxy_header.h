// PROXY header: the connection's original endpoints, sent first by a load balancer
// (HAProxy's PROXY protocol, versions 1 and 2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/netaddr/address.h"

namespace http {

struct ProxyHeader {
  enum class Status { incomplete, complete, malformed };
  Status status = Status::incomplete;
  // incomplete: the bytes the header needs at least, so a reader can ask for exactly
  // that many and read nothing of what follows it; complete: the header's length.
  std::size_t size = 0;
  std::string error;  // malformed: why
  // complete: true for a LOCAL command, UNKNOWN or an address family other than TCP
  // over IPv4 or IPv6: the connection's own endpoints stand.
  bool local = false;
  netaddr::Address source;
  std::uint16_t source_port = 0;
};

// Reads a PROXY header at the start of `bytes`: v1 ("PROXY TCP4 a.b.c.d e.f.g.h p q\r\n",
// TCP6, UNKNOWN; at most 107 bytes) or v2 (the 12-byte signature, version 2, LOCAL or
// PROXY, the family, the length and the addresses, then any TLVs, which are skipped).
// Pure function of the bytes: call it again with more.
ProxyHeader parse_proxy_header(std::string_view bytes);

}  // namespace http
