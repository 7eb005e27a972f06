// Recovery report: the text the safety net writes for a failure that escaped a handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "lib/http/mode.h"
#include "lib/http/request.h"

namespace http {

// The request as received, without its body: the request line, "Host: <host>" (when
// there is a host), then every other header line "Name: value" sorted by name, joined
// by CR LF and ending in an empty line. Authorization, Proxy-Authorization and Cookie
// lines read "Name: *".
std::string request_dump(const Request& request);

// True when a system error's text shows that the client went away: it contains, in
// lower case, "broken pipe" or "connection reset by peer".
bool is_broken_connection_text(std::string_view text);

// The report for a broken connection: the lead-in (two newlines, red, the local date
// and time of `now`), the failure text, the request dump, the colour reset and a newline.
std::string broken_connection_report(std::time_t now, std::string_view failure, std::string_view dump);

// The report for any other failure: the lead-in, "[Recovery] <time> panic recovered:",
// in debug mode the request dump, the failure text, the stack listing, the reset and
// a newline.
std::string panic_report(Mode mode, std::time_t now, std::string_view failure, std::string_view dump,
                         std::string_view stack);

// The line that tells how many reports the bound left out:
// "YYYY/MM/DD HH:MM:SS [Recovery] N reports left out (at most M a second are written)\n".
std::string left_out_report(std::time_t now, std::uint64_t left_out, std::size_t per_second);

}  // namespace http
