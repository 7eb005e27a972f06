#include "lib/netaddr/prefix.h"

#include <cassert>
#include <charconv>

namespace netaddr {
namespace {

bool equal_under(const Address& a, const Address& b, int bits) noexcept {
  int i = 0;
  for (; bits >= 8; bits -= 8, ++i)
    if (a.bytes[static_cast<std::size_t>(i)] != b.bytes[static_cast<std::size_t>(i)]) return false;
  if (bits == 0) return true;
  const unsigned mask = (0xFFu << (8 - bits)) & 0xFFu;
  return ((a.bytes[static_cast<std::size_t>(i)] ^ b.bytes[static_cast<std::size_t>(i)]) & mask) == 0;
}

}  // namespace

std::optional<Prefix> parse_prefix(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto address = parse_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  // An IPv4 text is held mapped: its bits start after the 96 of ::ffff:0:0/96.
  const bool ipv4 = text.substr(0, slash).find(':') == std::string_view::npos;
  const int offset = ipv4 ? 96 : 0, most = ipv4 ? 32 : 128;
  int bits = most;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || digits[0] < '0' || digits[0] > '9' ||
        (digits.size() > 1 && digits[0] == '0'))
      return std::nullopt;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || bits > most) return std::nullopt;
  }
  Prefix prefix{*address, offset + bits};
  for (int bit = prefix.bits; bit < 128; ++bit)
    prefix.address.bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  return prefix;
}

bool contains(const Prefix& prefix, const Address& address) noexcept {
  return equal_under(prefix.address, address, prefix.bits);
}

bool contains(const std::vector<Prefix>& prefixes, const Address& address) noexcept {
  for (const Prefix& p : prefixes)
    if (contains(p, address)) return true;
  return false;
}

Text to_text(const Prefix& prefix) noexcept {
  assert(prefix.bits >= 0 && prefix.bits <= 128);
  const bool ipv4 = prefix.bits >= 96 && has_ipv4_form(prefix.address);
  Text text;
  char* end = write_text(prefix.address, text.data());
  *end++ = '/';
  text.set_end(write_small_decimal(static_cast<unsigned>(ipv4 ? prefix.bits - 96 : prefix.bits), end));
  return text;
}

std::string to_string(const Prefix& prefix) { return std::string(to_text(prefix).view()); }

}  // namespace netaddr
