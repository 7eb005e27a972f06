// The access-log line maker: one line of text for each request that ran a middleware chain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/http/engine.h"

namespace korvel::httputils {

// The line for `params`, newline included:
//   addr - [04/Mar/2024:09:05:07 +0100] "GET /json?pretty=1 HTTP/1.1" 200 412 183221 referer "agent" "xff" "error"
// The time stamp is params.time_stamp in the process's local time zone. Referer and
// User-Agent are the headers' first values, X-Forwarded-For all values joined by ", ",
// the error the text of params.error_message; each is "-" when absent or empty
// (X-Forwarded-For: when absent). Every control byte (0x00-0x1F, 0x7F) of the fields
// that come from the request (address, method, path, protocol and the three headers)
// is written as \xHH with upper-case hex, so a request cannot start a line of its own;
// the error text is written as it is. `params.request` may be null (no headers, no
// protocol). Thread-safe; each thread caches the text of the last second it formatted,
// so a change of the time zone shows from the next second on.
std::string GetLogFormatter(const http::LogParams& params);

// The JSON line for `params`: one object with the fields time (RFC 3339, local time
// with its offset), client, method, uri, protocol, status, body_bytes,
// duration_seconds, referer, user_agent, x_forwarded_for and error, in that order,
// strings escaped as JSON (a byte that is not well-formed UTF-8 as \ufffd), "" for an
// absent header or no error. Thread-safe, like GetLogFormatter.
std::string GetJSONLogFormatter(const http::LogParams& params);

enum class LogFormat { text, json };
// The line maker of -access-log-format and -access-log-anonymize: with `anonymize`
// the client address and each address of X-Forwarded-For are shortened
// (anonymizeAddress) in the line, and only there.
http::LogFormatter MakeLogFormatter(LogFormat format, bool anonymize);

// "-" for an empty text, otherwise `value`.
std::string_view normalizeLog(std::string_view value);
// "-" for an empty list, otherwise its elements joined by ", " (so a list of one
// empty text gives the empty text).
std::string normalizeLog(const std::vector<std::string>& values);

}  // namespace korvel::httputils
