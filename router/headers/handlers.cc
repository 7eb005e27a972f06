#include "router/headers/handlers.h"

#include "internal/httputils/header_listing.h"
#include "lib/http/header_map.h"
#include "router/geo/lower_case.h"

namespace korvel::router {

std::string escapeHeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void getHeadersAsSortedString(http::Context& c) {
  http::Request& r = c.request();
  r.headers.set("Host", {r.host});
  c.string(200, httputils::HeadersToSortedString(r.headers));
}

void getHeaderAsString(http::Context& c) {
  std::string_view name = c.param("header");
  std::string_view value = c.request().headers.first(http::canonical_header_key(name));
  if (!value.empty()) return c.string(200, escapeHeaderValue(value));
  if (lower_case(name) == "host") return c.string(200, escapeHeaderValue(c.request().host));
  c.string(404, "Not Found");
}

}  // namespace korvel::router
