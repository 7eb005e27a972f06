#include "lib/http/server/proxy_header.h"

#include <cstring>

namespace http {
namespace {

using Status = ProxyHeader::Status;

constexpr std::string_view v2_signature("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr std::string_view v1_signature = "PROXY ";
constexpr std::size_t v1_max = 107;  // the longest v1 line HAProxy sends, CRLF included

ProxyHeader malformed(std::string error) {
  ProxyHeader h;
  h.status = Status::malformed;
  h.error = std::move(error);
  return h;
}

ProxyHeader need(std::size_t size) {
  ProxyHeader h;
  h.size = size;
  return h;
}

bool parse_port(std::string_view s, std::uint16_t& out) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

// "PROXY TCP4 src dst sport dport\r\n": single blanks, the family's own address form.
ProxyHeader parse_v1(std::string_view bytes) {
  // The line ends at its first CR or LF, which must begin a CRLF: a lone CR or LF is
  // refused as soon as it is seen rather than after 107 bytes that may never come.
  const std::size_t end = bytes.find_first_of("\r\n", v1_signature.size());
  if (end == std::string_view::npos) {
    if (bytes.size() >= v1_max) return malformed("v1 header longer than 107 bytes");
    return need(bytes.size() + 1);  // byte by byte: nothing after the CRLF is read
  }
  if (end + 2 > v1_max) return malformed("v1 header longer than 107 bytes");
  if (bytes[end] == '\n') return malformed("v1 header does not end in CRLF");
  if (end + 1 == bytes.size()) return need(end + 2);
  if (bytes[end + 1] != '\n') return malformed("v1 header does not end in CRLF");
  std::string_view line = bytes.substr(v1_signature.size(), end - v1_signature.size());
  ProxyHeader h;
  h.status = Status::complete;
  h.size = end + 2;
  // UNKNOWN may stand alone or be followed by anything after a blank; the connection's
  // endpoints stand. "UNKNOWNX" is a family of its own, and a bad one.
  if (line == "UNKNOWN" || line.substr(0, 8) == "UNKNOWN ") {
    h.local = true;
    return h;
  }
  std::string_view parts[5];
  for (int i = 0; i < 5; ++i) {
    const std::size_t blank = line.find(' ');
    if ((i < 4) != (blank != std::string_view::npos)) return malformed("v1 header is not five fields");
    parts[i] = line.substr(0, blank);
    line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  }
  const bool tcp4 = parts[0] == "TCP4";
  if (!tcp4 && parts[0] != "TCP6") return malformed("v1 header has a bad family");
  const auto source = netaddr::parse_address(parts[1]);
  const auto dest = netaddr::parse_address(parts[2]);
  const auto family_ok = [&](std::string_view text) { return (text.find(':') == std::string_view::npos) == tcp4; };
  if (!source || !dest || !family_ok(parts[1]) || !family_ok(parts[2])) return malformed("v1 header has a bad address");
  std::uint16_t dest_port = 0;
  if (!parse_port(parts[3], h.source_port) || !parse_port(parts[4], dest_port))
    return malformed("v1 header has a bad port");
  h.source = *source;
  return h;
}

// Version 2: 16 bytes of signature, version and command, family and length, then the
// addresses (12 bytes for TCP over IPv4, 36 over IPv6) and TLVs up to the length.
ProxyHeader parse_v2(std::string_view bytes) {
  if (bytes.size() < 16) return need(16);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if ((byte(12) >> 4) != 2) return malformed("v2 header has a bad version");
  const unsigned command = byte(12) & 0xF;
  if (command > 1) return malformed("v2 header has a bad command");
  const std::size_t length = (std::size_t{byte(14)} << 8) | byte(15);
  const unsigned family = byte(13);
  const std::size_t need_length = family == 0x11 ? 12 : family == 0x21 ? 36 : family == 0x31 ? 216 : 0;
  if (command == 1 && family != 0x00 && family != 0x11 && family != 0x21 && family != 0x31)
    return malformed("v2 header has a bad family");
  if (command == 1 && length < need_length) return malformed("v2 header's length is shorter than its addresses");
  if (bytes.size() < 16 + length) return need(16 + length);
  ProxyHeader h;
  h.status = Status::complete;
  h.size = 16 + length;
  if (command == 0 || (family != 0x11 && family != 0x21)) {  // LOCAL, UNSPEC or a UNIX socket
    h.local = true;
    return h;
  }
  const std::size_t port_at = family == 0x11 ? 16 + 8 : 16 + 32;
  if (family == 0x11) {
    h.source = netaddr::ipv4_address(byte(16), byte(17), byte(18), byte(19));
  } else {
    std::memcpy(h.source.bytes.data(), bytes.data() + 16, 16);
  }
  h.source_port = static_cast<std::uint16_t>((byte(port_at) << 8) | byte(port_at + 1));
  return h;
}

}  // namespace

ProxyHeader parse_proxy_header(std::string_view bytes) {
  // Both forms are at least 8 bytes long ("PROXY UNKNOWN\r\n" is 15), so the first read
  // of 8 takes nothing that follows the header.
  if (bytes.size() < 8) return need(8);
  if (bytes.substr(0, 8) == v2_signature.substr(0, 8)) {
    if (bytes.size() < 12) return need(12);
    if (bytes.substr(0, 12) != v2_signature) return malformed("wrong signature");
    return parse_v2(bytes);
  }
  if (bytes.substr(0, v1_signature.size()) == v1_signature) return parse_v1(bytes);
  return malformed("wrong signature");
}

}  // namespace http
