// Trailing-slash redirect: the engine's own answer for a path that differs from a route by a final "/".
#pragma once

#include <string>
#include <string_view>

#include "lib/http/debug_log.h"
#include "lib/http/request.h"

namespace http {

// The shortest equivalent of a slash-separated path by Go's path.Clean rules: runs of
// "/" collapsed, "." removed, ".." resolved against the element before it (dropped
// at a root), no final "/"; the empty result is ".".
std::string clean_path(std::string_view path);

// `path` percent-encoded for a URL path: letters, digits, "-._~" and "$&+,/:;=@" stay,
// every other byte becomes "%XX" (upper-case hex).
std::string escape_path(std::string_view path);

// Answers `request` with the redirect to its path without the final "/" (with one
// added, when it has none): the cleaned X-Forwarded-Prefix in front, the query kept,
// 301 for GET and HEAD and 307 otherwise, a Location header and, for GET and HEAD, a
// short HTML body (which the server does not send for HEAD).
// Prints the debug line for it.
void redirect_trailing_slash(const Request& request, Response& response, const DebugLog& debug);

}  // namespace http
