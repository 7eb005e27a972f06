#include "lib/http/cors.h"

#include <charconv>

#include "lib/base/ascii.h"

namespace http {
namespace {

constexpr bool is_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A DNS name or dotted IPv4 text: labels of letters, digits and "-", none empty.
bool is_name(std::string_view host) noexcept {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (is_alnum(c) || c == '-') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label != 0 || host.size() > 1;  // one final "." (an absolute name) is allowed
}

// "[" IPv6 text "]": hex digits, ":" and "." only; the address itself is the
// resolver's business, as it is for a name.
bool is_bracketed_ipv6(std::string_view host) noexcept {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  for (char c : host.substr(1, host.size() - 2))
    if (!(is_alnum(c) && (c <= '9' || base::ascii_lower(c) <= 'f')) && c != ':' && c != '.') return false;
  return true;
}

}  // namespace

std::optional<std::string> web_origin(std::string_view url, bool path_allowed) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme;
  for (char c : url.substr(0, sep)) scheme += base::ascii_lower(c);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!path.empty() && !path_allowed) return std::nullopt;
  // RFC 3986 path characters: unreserved, sub-delims, ":", "@", "/" and "%".
  for (char c : path)
    if (!is_alnum(c) && std::string_view("-._~!$&'()*+,;=:@/%").find(c) == std::string_view::npos) return std::nullopt;

  // The port follows the last ":" after any bracketed address.
  const std::size_t close = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  const bool has_port = colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
  const std::string_view host = has_port ? authority.substr(0, colon) : authority;
  if (!is_name(host) && !is_bracketed_ipv6(host)) return std::nullopt;
  std::string origin = scheme + "://";
  for (char c : host) origin += base::ascii_lower(c);
  if (has_port) {
    const std::string_view digits = authority.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
      return std::nullopt;
    // Browsers leave the scheme's default port out of the origin they send.
    if (!((scheme == "http" && port == 80) || (scheme == "https" && port == 443)))
      origin.append(":").append(std::to_string(port));
  }
  return origin;
}

CorsPolicy::CorsPolicy(std::vector<std::string> origins) : origins_(std::move(origins)) {
  for (const auto& o : origins_) any_ = any_ || o == "*";
}

void CorsPolicy::allow(const Request& request, Response& response) const {
  if (any_) {
    response.set_header("Access-Control-Allow-Origin", "*");
    return;
  }
  // Browsers send the serialized origin, so the comparison is byte for byte.
  const std::string_view origin = request.headers.first("Origin");
  const std::string* chosen = &origins_.front();
  for (const auto& o : origins_)
    if (o == origin) chosen = &o;
  response.set_header("Access-Control-Allow-Origin", *chosen);
  response.set_header("Vary", "Origin");
}

void CorsPolicy::preflight(const Request& request, Response& response) const {
  allow(request, response);
  response.set_header("Access-Control-Allow-Methods", "GET, HEAD");
  // Without credentials "*" stands for any header name (Fetch standard, CORS protocol).
  response.set_header("Access-Control-Allow-Headers", "*");
  // A day; browsers cap it lower (Chromium at two hours).
  response.set_header("Access-Control-Max-Age", "86400");
  response.set_header("Allow", "GET, HEAD, OPTIONS");
}

}  // namespace http
