#include "lib/http/server/request_head.h"

#include <array>
#include <optional>
#include <string>

#include "lib/base/ascii.h"
#include "lib/base/control_bytes.h"
#include "lib/base/hex.h"
#include "lib/http/header_map.h"
#include "lib/http/percent_decode.h"

namespace http {
namespace {

constexpr bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

using base::iequals;

// True when the comma-separated list `value` holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (iequals(trim_blanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Bytes a Host value may hold: those of RFC 3986 host, port and IP-literal syntax.
constexpr std::array<bool, 256> host_bytes = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!$%&'()*+,-.:;=[]_~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool valid_host_value(std::string_view h) {
  for (char c : h)
    if (!host_bytes[static_cast<unsigned char>(c)]) return false;
  return true;
}

// "HTTP/" digit "." digit.
bool parse_version(std::string_view proto, int& major, int& minor) {
  if (proto.size() != 8 || proto.substr(0, 5) != "HTTP/" || proto[6] != '.') return false;
  if (proto[5] < '0' || proto[5] > '9' || proto[7] < '0' || proto[7] > '9') return false;
  major = proto[5] - '0';
  minor = proto[7] - '0';
  return true;
}

// ":" followed by digits, or nothing.
bool valid_optional_port(std::string_view s) {
  if (s.empty()) return true;
  return s.front() == ':' && s.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// The authority of an absolute-form or authority-form target, without user info,
// decoded. Bytes outside the host syntax and ASCII escapes other than %25 fail.
bool parse_authority(std::string_view authority, std::string& host) {
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::size_t port_at = authority.rfind(':');
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.rfind(']');
    if (close == std::string_view::npos) return false;
    port_at = close + 1;
  }
  if (port_at != std::string_view::npos && !valid_optional_port(authority.substr(port_at))) return false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(authority[i]);
    if (c == '%') {
      if (authority.size() - i < 3 || base::hex_value(authority[i + 1]) < 0 || base::hex_value(authority[i + 2]) < 0)
        return false;
      if (base::hex_value(authority[i + 1]) < 8 && authority.substr(i, 3) != "%25") return false;
    } else if (c < 0x80 && !host_bytes[c] &&
               std::string_view("<>\"").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return percent_decode(authority, host);
}

// The scheme of an absolute target ("http" of "http://h/"), or empty when it has none.
std::string_view target_scheme(std::string_view target) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (other && i > 0)) continue;
    return c == ':' ? target.substr(0, i) : std::string_view();
  }
  return {};
}

// Fills path, raw_query and host (from an absolute or authority target) as RFC 9112
// section 3.2 reads the request-target.
bool parse_target(std::string_view method, std::string_view target, Request& r) {
  if (target.empty()) return false;
  for (char c : target)
    if (is_ctl(static_cast<unsigned char>(c))) return false;
  if (target == "*") {
    r.path = "*";
    return true;
  }
  std::string_view rest = target;
  bool authority = false;
  if (method == "CONNECT" && rest.front() != '/') {
    authority = true;  // authority-form: the whole target up to a path is the authority
  } else if (rest.front() != '/') {
    std::string_view scheme = target_scheme(rest);
    if (scheme.empty()) return false;
    rest.remove_prefix(scheme.size() + 1);
    authority = rest.substr(0, 2) == "//";
    if (authority) rest.remove_prefix(2);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    r.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (authority) {
    std::size_t slash = rest.find('/');
    if (!parse_authority(rest.substr(0, slash), r.host)) return false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (rest.empty() || rest.front() != '/') {
    return true;  // an opaque absolute URI ("urn:x") has no path
  }
  return percent_decode(rest, r.path);
}

// The field lines of a head, with obsolete line folding joined into one value.
class FieldLines {
 public:
  explicit FieldLines(std::string_view fields) : rest_(fields) {}

  // The next line without its line ending, or nullopt at the empty line.
  std::optional<std::string_view> next_line() {
    std::size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    return line;
  }
  bool next_is_continuation() const { return !rest_.empty() && is_blank(rest_.front()); }

 private:
  std::string_view rest_;
};

struct FieldScan {
  int hosts = 0;
  std::string host;
  int transfer_encodings = 0;
  std::string transfer_encoding;
  std::optional<std::string> content_length;
  bool conflicting_lengths = false;
  bool folded_framing = false;  // a Transfer-Encoding or Content-Length line continued by folding
  bool has_close = false, has_keep_alive = false, expect_continue = false;
  ReadError field_error = ReadError::none;
};

// Whether `value` holds a control byte other than a tab. Field values make up most
// of a head, so the clean ones are passed eight bytes at a time.
bool has_control_but_tab(std::string_view value) {
  for (std::size_t i = base::control_free_prefix(value); i < value.size(); ++i)
    if (value[i] != '\t' && is_ctl(static_cast<unsigned char>(value[i]))) return true;
  return false;
}

void note_field(std::string_view name, std::string value, FieldScan& scan, Request& r) {
  if (!is_token(name)) {
    if (scan.field_error == ReadError::none) scan.field_error = ReadError::invalid_header_name;
  } else if (scan.field_error == ReadError::none && has_control_but_tab(value)) {
    scan.field_error = ReadError::invalid_header_value;
  }
  // The fields that frame or route a request, told apart by length first: most
  // fields are none of them.
  switch (name.size()) {
    case 4:
      if (iequals(name, "host")) {
        if (scan.hosts++ == 0) scan.host = std::move(value);
        return;
      }
      break;
    case 10:
      if (iequals(name, "connection")) {
        scan.has_close = scan.has_close || has_token(value, "close");
        scan.has_keep_alive = scan.has_keep_alive || has_token(value, "keep-alive");
      }
      break;
    case 17:
      if (iequals(name, "transfer-encoding") && scan.transfer_encodings++ == 0) scan.transfer_encoding = value;
      break;
    case 14:
      if (iequals(name, "content-length")) {
        if (!scan.content_length)
          scan.content_length = value;
        else if (*scan.content_length != value)
          scan.conflicting_lengths = true;
      }
      break;
    case 6:
      if (iequals(name, "expect")) scan.expect_continue = iequals(value, "100-continue");
      break;
    default:
      break;
  }
  r.headers.add(name, std::move(value));
}

bool scan_fields(FieldLines& lines, FieldScan& scan, Request& r) {
  if (lines.next_is_continuation()) return false;  // a folded line needs a field before it
  while (auto line = lines.next_line()) {
    std::size_t colon = line->find(':');
    if (colon == std::string_view::npos) return false;
    std::string value(trim_blanks(line->substr(colon + 1)));
    const std::string_view name = line->substr(0, colon);
    if (lines.next_is_continuation() && (iequals(name, "transfer-encoding") || iequals(name, "content-length")))
      scan.folded_framing = true;
    while (lines.next_is_continuation()) {
      std::string_view more = trim_blanks(*lines.next_line());
      if (!value.empty() && !more.empty()) value += ' ';
      value += more;
    }
    note_field(name, std::move(value), scan, r);
  }
  return true;
}

bool parse_length(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  out = 0;
  for (char c : text) out = out * 10 + static_cast<std::uint64_t>(c - '0');
  return true;
}

// RFC 9112 section 6.1 and 6.3: a request that an intermediary could frame otherwise
// than this server does is refused rather than guessed at: a folded framing line, a
// transfer coding on HTTP/1.0 (which has none) or a transfer coding beside a length
// could each hide a second request inside the body of the first.
ReadError check_framing(const FieldScan& scan, int major, int minor, HeadInfo& info) {
  bool at_least_11 = major > 1 || (major == 1 && minor >= 1);
  if (scan.folded_framing) return ReadError::bad_request;
  if (scan.transfer_encodings > 0) {
    if (!at_least_11 || scan.content_length) return ReadError::bad_request;
    if (scan.transfer_encodings != 1 || !iequals(scan.transfer_encoding, "chunked"))
      return ReadError::unsupported_transfer_encoding;
    info.framing = BodyFraming::chunked;
    return ReadError::none;
  }
  if (scan.content_length) {
    if (scan.conflicting_lengths || !parse_length(*scan.content_length, info.content_length))
      return ReadError::bad_request;
    if (info.content_length > 0) info.framing = BodyFraming::length;
  }
  return ReadError::none;
}

ReadError check_host(const FieldScan& scan, int minor, std::string_view method) {
  if (minor >= 1 && scan.hosts == 0 && method != "CONNECT") return ReadError::missing_host;
  if (scan.hosts > 1) return ReadError::too_many_hosts;
  if (scan.hosts == 1 && !valid_host_value(scan.host)) return ReadError::malformed_host;
  return ReadError::none;
}

void clear(Request& r) {
  r.method.clear();
  r.target.clear();
  r.path.clear();
  r.raw_query.clear();
  r.proto.clear();
  r.host.clear();
  r.headers.clear();
}

}  // namespace

HeadInfo parse_request_head(std::string_view head, Request& r) {
  clear(r);
  HeadInfo info;
  info.error = ReadError::bad_request;
  std::size_t nl = head.find('\n');
  std::string_view line = head.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return info;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return info;
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view proto = line.substr(sp2 + 1);
  int major = 0, minor = 0;
  if (!parse_version(proto, major, minor) || !is_token(method)) return info;
  r.method.assign(method);
  r.target.assign(target);
  r.proto.assign(proto);
  if (!parse_target(method, target, r)) return info;

  FieldScan scan;
  FieldLines lines(nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1));
  if (!scan_fields(lines, scan, r)) return info;
  if ((info.error = check_framing(scan, major, minor, info)) != ReadError::none) return info;
  if (major != 1) {
    info.error = ReadError::unsupported_version;
    return info;
  }
  if ((info.error = check_host(scan, minor, method)) != ReadError::none) return info;
  if ((info.error = scan.field_error) != ReadError::none) return info;

  if (r.host.empty()) r.host = std::move(scan.host);
  info.close = minor == 0 ? scan.has_close || !scan.has_keep_alive : scan.has_close;
  info.http10_keep_alive = minor == 0 && !info.close;
  info.expect_continue = scan.expect_continue && minor >= 1;
  return info;
}

}  // namespace http
