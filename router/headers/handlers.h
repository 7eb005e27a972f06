// Handlers of "/headers" and "/:header".
#pragma once

#include <string>
#include <string_view>

#include "lib/http/engine.h"

namespace korvel::router {

// Every request header, Host included, one "Name: value" line per value.
void getHeadersAsSortedString(http::Context& c);
// The first value of the header named by the path (any letter case), HTML-escaped;
// the request's host for "host"; otherwise 404 "Not Found".
void getHeaderAsString(http::Context& c);

// The escape table of single-header answers: NUL, " ' & < > replaced, "+" kept.
std::string escapeHeaderValue(std::string_view value);

}  // namespace korvel::router
