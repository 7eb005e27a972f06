#include "lib/http/redirect.h"

namespace http {
namespace {

constexpr bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr char hex_upper[] = "0123456789ABCDEF";
constexpr char hex_lower[] = "0123456789abcdef";

// A client-sent prefix always stays a path of this site: rooted, and with runs of "/"
// already collapsed by cleaning, neither a scheme ("http:/evil.example") nor "//" can
// make the Location point to another host.
std::string rooted(std::string cleaned) {
  if (cleaned.empty() || cleaned.front() != '/') cleaned.insert(cleaned.begin(), '/');
  return cleaned;
}

// The part of Go's http.Redirect that turns the target into the Location value: a
// relative target is made absolute against the directory of `base`, the path is
// cleaned with a final "/" kept, and the query (after the first "?") goes on unchanged.
std::string location_of(std::string_view url, std::string_view base) {
  std::string absolute;
  if (url.empty() || url.front() != '/') absolute = base.substr(0, base.rfind('/') + 1);
  absolute += url;
  const std::size_t q = absolute.find('?');
  std::string_view path = std::string_view(absolute).substr(0, q);
  const std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(absolute).substr(q);
  std::string out = clean_path(path);
  if (!path.empty() && path.back() == '/' && out.back() != '/') out += '/';
  out += query;
  return out;
}

std::string hex_escape_non_ascii(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += hex_lower[c >> 4];
    out += hex_lower[c & 15];
  }
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0, dotdot = 0;  // read position; where ".." can no longer back up
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  return out.empty() ? "." : out;
}

std::string escape_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (is_alnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += hex_upper[c >> 4];
    out += hex_upper[c & 15];
  }
  return out;
}

void redirect_trailing_slash(const Request& request, Response& response, const DebugLog& debug) {
  std::string path = request.path;
  if (const std::string prefix = clean_path(request.headers.first("X-Forwarded-Prefix")); prefix != ".")
    path = rooted(prefix) + "/" + path;
  if (path.size() > 1 && path.back() == '/')
    path.pop_back();
  else
    path += '/';

  // HEAD gets the head of GET's answer, its Content-Length included.
  const bool get = request.method == "GET" || request.method == "HEAD";
  const int code = get ? 301 : 307;
  std::string url = escape_path(path);
  if (!request.raw_query.empty()) url += "?" + request.raw_query;
  debug.printf("redirecting request {}: {} --> {}", code, path, url);

  const std::string location = location_of(url, path);
  response.status = code;
  response.headers.clear();
  response.body.clear();
  response.set_header("Location", hex_escape_non_ascii(location));
  if (get) response.set_header("Content-Type", "text/html; charset=utf-8");
  if (get) response.body = "<a href=\"" + html_escape(location) + "\">Moved Permanently</a>.\n\n";
}

}  // namespace http
