// HTTP date: the IMF-fixdate form of RFC 9110 that the Date header carries.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace http {

// `unix_seconds` as "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::time_t unix_seconds);

// The date of the current second, formatted once per second and thread; the view
// stays valid until the thread calls it again.
std::string_view current_http_date();

}  // namespace http
