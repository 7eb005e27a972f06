// Percent-decoding of a request path (RFC 3986 section 2.1).
#pragma once

#include <string>
#include <string_view>

namespace http {

// Decodes `in` into `out` (replacing it); false on a "%" not followed by two hex digits.
bool percent_decode(std::string_view in, std::string& out);

}  // namespace http
