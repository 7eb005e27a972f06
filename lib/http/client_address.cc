#include "lib/http/client_address.h"

#include <charconv>

#include "lib/http/host_port.h"

namespace http {
namespace {

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted IPv4 into out[0..3]; the whole text must be used.
bool parse_ipv4(std::string_view s, std::uint8_t* out) {
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
      if (digits == 3) return false;
      value = value * 10 + static_cast<unsigned>(s[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255 || (digits > 1 && s.front() == '0')) return false;
    out[field] = static_cast<std::uint8_t>(value);
    s.remove_prefix(digits);
  }
  return s.empty();
}

// Reads up to four hex digits; returns how many were read.
std::size_t read_group(std::string_view s, unsigned& value) {
  std::size_t n = 0;
  value = 0;
  while (n < s.size() && n < 5 && hex_value(s[n]) >= 0) value = value * 16 + static_cast<unsigned>(hex_value(s[n++]));
  return n;
}

std::optional<IpBytes> parse_ipv6(std::string_view s) {
  IpBytes ip{};
  std::size_t filled = 0;  // bytes written
  int ellipsis = -1;       // byte position of "::"
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  while (!s.empty() && filled < 16) {
    unsigned group = 0;
    const std::size_t n = read_group(s, group);
    if (n < s.size() && s[n] == '.') {
      if (filled > 12 || (ellipsis < 0 && filled != 12) || !parse_ipv4(s, ip.data() + filled)) return std::nullopt;
      filled += 4;
      s = {};
      break;
    }
    if (n == 0 || n > 4) return std::nullopt;
    ip[filled++] = static_cast<std::uint8_t>(group >> 8);
    ip[filled++] = static_cast<std::uint8_t>(group);
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s.front() != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s.front() == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(filled);
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  if (filled < 16) {
    if (ellipsis < 0) return std::nullopt;
    const std::size_t gap = 16 - filled;
    for (std::size_t j = filled; j-- > static_cast<std::size_t>(ellipsis);) ip[j + gap] = ip[j];
    for (std::size_t j = 0; j < gap; ++j) ip[static_cast<std::size_t>(ellipsis) + j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one zero group
  }
  return ip;
}

bool is_ipv4_mapped(const IpBytes& ip) {
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

}  // namespace

std::optional<IpBytes> parse_ip(std::string_view text) {
  IpBytes ip{};
  if (text.find(':') == std::string_view::npos) {
    ip[10] = ip[11] = 0xff;
    if (!parse_ipv4(text, ip.data() + 12)) return std::nullopt;
    return ip;
  }
  return parse_ipv6(text);
}

std::string format_ip(const IpBytes& ip) {
  // Digits by hand: this runs for every request (twice, with the access log), and
  // snprintf costs more than the rest of the address handling together.
  static constexpr char hex[] = "0123456789abcdef";
  char buf[48];
  char* p = buf;
  if (is_ipv4_mapped(ip)) {
    for (int i = 12; i < 16; ++i) {
      if (i > 12) *p++ = '.';
      p = std::to_chars(p, buf + sizeof buf, ip[i]).ptr;
    }
    return std::string(buf, p);
  }
  int best = -1, best_len = 0;
  for (int g = 0; g < 8;) {
    int len = 0;
    while (g + len < 8 && ip[2 * (g + len)] == 0 && ip[2 * (g + len) + 1] == 0) ++len;
    if (len >= 2 && len > best_len) best = g, best_len = len;
    g += len > 0 ? len : 1;
  }
  for (int g = 0; g < 8; ++g) {
    if (g == best) {
      *p++ = ':';
      *p++ = ':';
      g += best_len - 1;
      continue;
    }
    if (p != buf && p[-1] != ':') *p++ = ':';
    const unsigned group = static_cast<unsigned>((ip[2 * g] << 8) | ip[2 * g + 1]);
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (group >> shift) & 0xF;
      started = started || digit != 0 || shift == 0;
      if (started) *p++ = hex[digit];
    }
  }
  return std::string(buf, p);
}

std::string client_address(const Request& request, std::string_view trusted_header) {
  if (!trusted_header.empty()) {
    const std::string_view value = request.headers.first(trusted_header);
    if (!value.empty()) return std::string(value);
  }
  // Every request of a connection asks for the same remote address, and the access
  // log asks again: the last answer of this thread is kept.
  thread_local std::string last_remote, last_address;
  if (request.remote_addr == last_remote && !last_remote.empty()) return last_address;
  const auto parts = split_host_port(trim(request.remote_addr));
  const auto ip = parts ? parse_ip(parts->host) : std::nullopt;
  last_address = ip ? format_ip(*ip) : std::string();
  last_remote = request.remote_addr;
  return last_address;
}

}  // namespace http
