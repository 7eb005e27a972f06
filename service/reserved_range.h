// Reserved ranges: the address blocks that stand for no place on the public Internet.
#pragma once

#include <string_view>

#include "lib/netaddr/address.h"

namespace korvel::service {

// The kind of reserved block `address` lies in: "private" (10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16, the unique-local fc00::/7), "loopback" (127.0.0.0/8, ::1),
// "link-local" (169.254.0.0/16, fe80::/10) or "documentation" (192.0.2.0/24,
// 198.51.100.0/24, 203.0.113.0/24, 2001:db8::/32, 3fff::/20); the empty text for any
// other address. An IPv4-mapped address counts as its IPv4 address.
std::string_view ReservedRange(const netaddr::Address& address) noexcept;

}  // namespace korvel::service
