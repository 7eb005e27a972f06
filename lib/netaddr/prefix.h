// Prefix: a CIDR block of addresses (192.0.2.0/24, 2001:db8::/32), and lists of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/netaddr/address.h"

namespace netaddr {

// The addresses whose first `bits` bits are those of `address`; an IPv4 block is held
// over the IPv4-mapped addresses (bits counted from the start of the 16 bytes, so
// 192.0.2.0/24 has 120 of them), so it also holds IPv4 peers of an IPv6 socket.
struct Prefix {
  Address address;  // with every bit past `bits` cleared
  int bits = 128;

  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// Parses "address" (a block of one) or "address/bits": bits 0-32 for an IPv4 address,
// 0-128 for an IPv6 one, decimal without sign or leading zeros. Bits past the length
// are cleared (10.1.2.3/8 is 10.0.0.0/8). Anything else gives nullopt.
std::optional<Prefix> parse_prefix(std::string_view text);

// The block as "address/bits": an IPv4 block (an IPv4-mapped address, 96 bits or more)
// in dotted form with its IPv4 length (81.2.69.0/23), any other in IPv6 form.
std::string to_string(const Prefix& prefix);
// The same into a Text, without allocating.
Text to_text(const Prefix& prefix) noexcept;

// True when `address` is in `prefix`.
bool contains(const Prefix& prefix, const Address& address) noexcept;

// True when `address` is in one of `prefixes`.
bool contains(const std::vector<Prefix>& prefixes, const Address& address) noexcept;

}  // namespace netaddr
