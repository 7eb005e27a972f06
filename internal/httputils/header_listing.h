// The header listing: every request header value on a line of its own, names in byte order.
#pragma once

#include <string>

#include "lib/http/header_map.h"

namespace korvel::httputils {

// One line "Name: value\n" per value, names in ascending byte order and the values
// of a name in list order; a name without values gives no line, an empty map the
// empty text. Values are written unchanged.
std::string HeadersToSortedString(const http::HeaderMap& headers);

}  // namespace korvel::httputils
