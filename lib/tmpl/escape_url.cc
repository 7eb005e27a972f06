#include "lib/tmpl/escape_url.h"

#include "lib/base/ascii.h"
#include "lib/base/hex.h"
#include "lib/tmpl/escape_funcs.h"

namespace tmpl::url {

namespace {

bool is_html_space_or_alnum(char c) {
  return base::is_ascii_whitespace(c) || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One srcset candidate: a URL and an optional descriptor ("2x", "100w"). A URL
// with an unsafe scheme, or a descriptor with anything but letters, digits and
// space, becomes "#" and the failsafe token, so the whole list stays one URL list.
void filter_srcset_element(std::string_view s, std::string& out) {
  std::size_t start = 0;
  while (start < s.size() && base::is_ascii_whitespace(s[start])) ++start;
  std::size_t end = s.size();
  for (std::size_t i = start; i < s.size(); ++i) {
    if (base::is_ascii_whitespace(s[i])) {
      end = i;
      break;
    }
  }
  std::string_view u = s.substr(start, end - start);
  if (is_safe_url(u)) {
    bool metadata_ok = true;
    for (std::size_t i = end; i < s.size(); ++i) metadata_ok = metadata_ok && is_html_space_or_alnum(s[i]);
    if (metadata_ok) {
      out += s.substr(0, start);
      process_url(u, true, out);
      out += s.substr(end);
      return;
    }
  }
  out += '#';
  out += filter_failsafe;
}

}  // namespace

// A relative URL, or one whose scheme is http, https or mailto. Every other
// scheme (javascript:, data:, vbscript:) can run script or show content of the
// caller's choosing. A ':' after a '/' is in a path, not a scheme.
bool is_safe_url(std::string_view s) noexcept {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = s.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return true;
  return base::iequals(scheme, "http") || base::iequals(scheme, "https") || base::iequals(scheme, "mailto");
}

// Percent-encodes every byte outside RFC 3986's unreserved set. When
// normalising (a whole URL is printed), the reserved characters and existing
// %XX escapes keep their meaning; when escaping a query part, they are encoded
// so the value cannot add a parameter or a fragment.
void process_url(std::string_view s, bool normalize, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '&':
      case '*':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '?':
      case '@':
      case '[':
      case ']':
        if (normalize) {
          out += c;
          continue;
        }
        break;
      case '-':
      case '.':
      case '_':
      case '~':
        out += c;
        continue;
      case '%':
        if (normalize && i + 2 < s.size() && base::is_hex_digit(s[i + 1]) && base::is_hex_digit(s[i + 2])) {
          out += c;
          continue;
        }
        break;
      default:
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
          out += c;
          continue;
        }
    }
    auto b = static_cast<unsigned char>(c);
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
}

// A srcset is a comma-separated list (HTML, srcset attribute): each candidate is
// checked on its own.
void filter_srcset(std::string_view s, std::string& out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ',') {
      filter_srcset_element(s.substr(written, i - written), out);
      out += ',';
      written = i + 1;
    }
  }
  filter_srcset_element(s.substr(written), out);
}

}  // namespace tmpl::url
