#include "lib/netaddr/address.h"

#include <cstddef>
#include <cstring>

#include "lib/base/hex.h"

namespace netaddr {
namespace {

// Reads a decimal part of 1 to 3 digits with no leading zero, at most 255.
bool parse_ipv4_part(std::string_view text, std::size_t& pos, std::uint8_t& out) {
  std::size_t start = pos;
  unsigned value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (pos - start == 3) return false;
    value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
  }
  std::size_t digits = pos - start;
  if (digits == 0 || value > 255) return false;
  if (digits > 1 && text[start] == '0') return false;
  out = static_cast<std::uint8_t>(value);
  return true;
}

// Parses exactly "a.b.c.d" (the whole text) into four bytes.
bool parse_ipv4(std::string_view text, std::uint8_t* out) {
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    if (!parse_ipv4_part(text, pos, out[i])) return false;
  }
  return pos == text.size();
}

// RFC 4291 section 2.2: up to eight groups of one to four hex digits, one "::" standing
// for at least one zero group, and an optional dotted IPv4 tail in the last 32 bits.
std::optional<Address> parse_ipv6(std::string_view text) {
  Address result;
  auto& b = result.bytes;
  std::size_t pos = 0;
  int filled = 0;     // bytes written
  int ellipsis = -1;  // byte index where "::" stands
  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    ellipsis = 0;
    pos = 2;
    if (pos == text.size()) return result;
  }
  while (filled < 16) {
    std::size_t start = pos;
    unsigned group = 0;
    while (pos < text.size() && pos - start < 5) {
      int h = base::hex_value(text[pos]);
      if (h < 0) break;
      group = group * 16 + static_cast<unsigned>(h);
      ++pos;
    }
    std::size_t digits = pos - start;
    if (digits == 0 || digits > 4) {
      // A dotted tail may take the last four bytes.
      if (digits == 0 || pos >= text.size() || text[pos] != '.') return std::nullopt;
    }
    if (pos < text.size() && text[pos] == '.') {
      if (filled > 12 || !parse_ipv4(text.substr(start), &b[static_cast<std::size_t>(filled)])) return std::nullopt;
      filled += 4;
      pos = text.size();
      break;
    }
    b[static_cast<std::size_t>(filled)] = static_cast<std::uint8_t>(group >> 8);
    b[static_cast<std::size_t>(filled) + 1] = static_cast<std::uint8_t>(group);
    filled += 2;
    if (pos == text.size()) break;
    if (text[pos] != ':') return std::nullopt;
    ++pos;
    if (pos < text.size() && text[pos] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = filled;
      ++pos;
      if (pos == text.size()) break;
    } else if (pos == text.size()) {
      return std::nullopt;  // a single trailing ':'
    }
  }
  if (pos != text.size()) return std::nullopt;
  if (filled < 16) {
    if (ellipsis < 0) return std::nullopt;
    int gap = 16 - filled;
    for (int i = filled - 1; i >= ellipsis; --i) b[static_cast<std::size_t>(i + gap)] = b[static_cast<std::size_t>(i)];
    for (int i = ellipsis; i < ellipsis + gap; ++i) b[static_cast<std::size_t>(i)] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return result;
}

// "0" to "255", each as its digits and then their count, for the dotted form.
constexpr auto octet_texts = [] {
  std::array<std::array<char, 4>, 256> texts{};
  for (unsigned n = 0; n < 256; ++n)
    texts[n][3] = static_cast<char>(write_small_decimal(n, texts[n].data()) - texts[n].data());
  return texts;
}();

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      Address a = ipv4_address(0, 0, 0, 0);
      if (!parse_ipv4(text, &a.bytes[12])) return std::nullopt;
      return a;
    }
    if (c == ':') return parse_ipv6(text);
  }
  return std::nullopt;
}

char* write_text(const Address& address, char* out) noexcept {
  // Digits by hand: this runs for every request, and snprintf or a growing string
  // costs more than the rest of the address handling together.
  static constexpr char hex[] = "0123456789abcdef";
  const auto& b = address.bytes;
  char* const start = out;
  char* p = out;
  if (has_ipv4_form(address)) {
    // Three bytes copied for each part, then moved past its digits: the most written
    // is "255.255.255.255." (16 bytes), within the room.
    for (int i = 12; i < 16; ++i) {
      const auto& part = octet_texts[b[static_cast<std::size_t>(i)]];
      std::memcpy(p, part.data(), 3);
      p += part[3];
      *p++ = '.';
    }
    return p - 1;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = (unsigned{b[static_cast<std::size_t>(2 * i)]} << 8) | b[static_cast<std::size_t>(2 * i + 1)];
  int best = -1, best_len = 1;  // RFC 5952 4.2.2: a lone zero group is not shortened
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      *p++ = ':';
      *p++ = ':';
      i += best_len - 1;
      continue;
    }
    if (p != start && p[-1] != ':') *p++ = ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (groups[i] >> shift) & 0xF;
      started = started || digit != 0 || shift == 0;
      if (started) *p++ = hex[digit];
    }
  }
  return p;
}

std::string to_string(const Address& address) {
  char buf[Text::capacity];
  return std::string(buf, write_text(address, buf));
}

}  // namespace netaddr
