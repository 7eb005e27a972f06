// Response writer: the bytes of HTTP/1.1 answers, the handler's and the server's own.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "lib/http/request.h"
#include "lib/http/server/request_head.h"

namespace http {

// The reason phrase of `status` ("OK", "Not Found"), or empty for an unknown code.
std::string_view status_text(int status) noexcept;

// How the response speaks of the connection.
enum class ConnectionHeader { none, close, keep_alive };

// Appends to `out` the response to a request: "HTTP/1.1 <status> <reason>", the
// handler's headers in order (line breaks in values turned into blanks), Date and
// Content-Length unless the handler set them, the Connection header, an empty line,
// then the body unless `head_only` or the status forbids one (1xx, 204, 304).
// The date text is cached per thread for the current second. Returns the size of the
// head (all that was appended but the body).
std::size_t append_response(std::string& out, const Response& response, bool head_only, ConnectionHeader connection);

// The head that append_response() writes, alone; returns how many bytes of the body
// follow it (none for `head_only` and for the statuses without a body).
std::size_t append_response_head(std::string& out, const Response& response, bool head_only,
                                 ConnectionHeader connection);

// The exact bytes the server answers a request that failed with `error` (not none).
std::string raw_answer(ReadError error);

}  // namespace http
