// Reverse name: the PTR query name of an address, under in-addr.arpa or ip6.arpa.
#pragma once

#include <string>

#include "lib/netaddr/address.h"

namespace dns {

// "7.100.51.198.in-addr.arpa" for an address with an IPv4 form (RFC 1035 section
// 3.5), otherwise the 32 nibbles of the address, lowest first, in lower-case hex,
// then "ip6.arpa" (RFC 3596 section 2.5). No trailing dot.
std::string reverse_name(const netaddr::Address& address);

}  // namespace dns
