// Shortened addresses for the access log: IPv4 to its /24, IPv6 to its /48.
#pragma once

#include <string>
#include <string_view>

namespace korvel::httputils {

// `text` with an address shortened: an IPv4 address (or an IPv4-mapped one) to its
// /24, an IPv6 address to its /48, zeros after, in the standard text form
// ("203.0.113.0", "2001:db8:1::"); any other text unchanged.
std::string anonymizeAddress(std::string_view text);

// A comma-separated list (X-Forwarded-For) with each element that is an address
// shortened as anonymizeAddress does; the blanks and other elements kept.
std::string anonymizeAddressList(std::string_view list);

}  // namespace korvel::httputils
