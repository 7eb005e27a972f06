// Client address: whose address the service reports for a request, and the IP text rules behind it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/request.h"

namespace http {

// An IP address in 16 bytes; IPv4 is held in its IPv4-mapped form ::ffff:a.b.c.d.
using IpBytes = std::array<std::uint8_t, 16>;

// Parses dotted IPv4 ("192.0.2.1": four decimal fields 0-255, no leading zeros) or
// IPv6 text (RFC 4291: groups of 1-4 hex digits, one "::", a dotted IPv4 tail).
// Brackets and zones ("%eth0") are not accepted. Returns nullopt on any other text.
std::optional<IpBytes> parse_ip(std::string_view text);

// IPv4 and IPv4-mapped addresses as dotted decimal, any other IPv6 address in the
// RFC 5952 form: lower-case hex, no leading zeros, the longest run of two or more zero
// groups (the first of equally long runs) written as "::".
std::string format_ip(const IpBytes& ip);


// The client address of `request`: the first value of header `trusted_header` (a
// canonical name; empty means none) when present and not empty, exactly as received;
// otherwise the connection's remote address, trimmed, split and parsed as an IP and
// written by format_ip; the empty text when that fails.
std::string client_address(const Request& request, std::string_view trusted_header);

}  // namespace http
