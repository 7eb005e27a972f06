// CORS policy: which web origins may read the answers, and the headers that say so.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/request.h"

namespace http {

// The origin of an http or https URL, serialized as browsers send it in Origin (RFC
// 6454): lower-case scheme and host, the port only when it is not the scheme's
// default. The URL is scheme "://" host [":" port] and, when `path_allowed`, a path
// beginning with "/" of RFC 3986 path characters; a host is a DNS name of letters, digits, "-" and ".", a dotted
// IPv4 address or an IPv6 address in brackets. User information, a query, a fragment,
// white space or any other byte gives nullopt.
std::optional<std::string> web_origin(std::string_view url, bool path_allowed);

// Answers carry Access-Control-Allow-Origin; credentials are never allowed, so no
// cookie or authentication rides on a cross-origin read. Immutable: read concurrently.
class CorsPolicy {
 public:
  // `origins` are serialized origins (see web_origin), or "*" for any origin; at least one.
  explicit CorsPolicy(std::vector<std::string> origins);

  // Adds Access-Control-Allow-Origin to the answer to `request`: "*" when any origin
  // may read; otherwise the request's Origin when it is one of the origins, else the
  // first of them (a browser compares and refuses the read), with Vary: Origin.
  void allow(const Request& request, Response& response) const;

  // The headers of the answer to a preflight (an OPTIONS request on a route, answered
  // 204): the origin as allow() gives it, the methods GET and HEAD, any request
  // header, how long a browser may keep the answer, and Allow.
  void preflight(const Request& request, Response& response) const;

 private:
  std::vector<std::string> origins_;
  bool any_ = false;
};

}  // namespace http
