// Feeds arbitrary bytes to the PROXY header parser as the connection's reader does,
// exactly the bytes each answer asks for, and checks what that reader relies on: every
// incomplete answer asks for more, a header ends exactly where the reading stopped, the
// bytes after it change nothing, and a parsed address is the one the header carries.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/server/proxy_header.h"

namespace {

using Status = http::ProxyHeader::Status;

constexpr std::size_t v2_longest = 16 + 0xFFFF;

// v1: the line's third field is the source address, its fifth the source port.
bool v1_carries(std::string_view line, const http::ProxyHeader& h) {
  std::vector<std::string_view> fields;
  for (std::size_t at = 0; at <= line.size();) {
    std::size_t blank = line.find(' ', at);
    if (blank == std::string_view::npos) blank = line.size();
    fields.push_back(line.substr(at, blank - at));
    at = blank + 1;
  }
  if (fields.size() != 6) return false;
  const auto source = netaddr::parse_address(fields[2]);
  if (!source || *source != h.source || fields[4] != std::to_string(h.source_port)) return false;
  if (fields[1] == "TCP4") return netaddr::has_ipv4_form(h.source);
  return fields[1] == "TCP6";
}

// v2: TCP over IPv4 or IPv6, the source address and port at their fixed offsets.
bool v2_carries(std::string_view header, const http::ProxyHeader& h) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(header[i]); };
  if ((at(12) & 0xF) != 1) return false;
  std::size_t port_at = 0;
  if (at(13) == 0x11) {
    if (!netaddr::has_ipv4_form(h.source) || std::memcmp(h.source.bytes.data() + 12, header.data() + 16, 4) != 0)
      return false;
    port_at = 24;
  } else if (at(13) == 0x21) {
    if (std::memcmp(h.source.bytes.data(), header.data() + 16, 16) != 0) return false;
    port_at = 48;
  } else {
    return false;
  }
  return h.source_port == ((at(port_at) << 8) | at(port_at + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t taken = 0;
  http::ProxyHeader h;
  for (;;) {
    // A buffer of exactly the bytes taken, so a read past them is a sanitizer's finding.
    const std::vector<char> bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(taken));
    h = http::parse_proxy_header(std::string_view(bytes.data(), bytes.size()));
    if (h.status != Status::incomplete) break;
    if (h.size <= taken || h.size > v2_longest) __builtin_trap();
    if (h.size > input.size()) return 0;  // the input ends inside the header
    taken = h.size;
  }
  const std::string_view header = input.substr(0, taken);
  if (h.status == Status::malformed) {
    if (h.error.empty()) __builtin_trap();
  } else {
    if (h.size != taken) __builtin_trap();
    if (header[0] == 'P') {
      if (taken > 107 || header.find_first_of("\r\n") != taken - 2 || header[taken - 1] != '\n') __builtin_trap();
      const std::string_view line = header.substr(0, taken - 2);
      if (h.local != (line == "PROXY UNKNOWN" || line.substr(0, 14) == "PROXY UNKNOWN ")) __builtin_trap();
      if (!h.local && !v1_carries(line, h)) __builtin_trap();
    } else if (!h.local && !v2_carries(header, h)) {
      __builtin_trap();
    }
  }
  // The whole input at once, a header and whatever follows it, gives the same answer.
  const http::ProxyHeader whole = http::parse_proxy_header(input);
  if (whole.status != h.status) __builtin_trap();
  if (h.status == Status::complete && (whole.size != h.size || whole.local != h.local || whole.source != h.source ||
                                       whole.source_port != h.source_port))
    __builtin_trap();
  return 0;
}
