#include "lib/dns/reverse_name.h"

#include <charconv>

namespace dns {

std::string reverse_name(const netaddr::Address& address) {
  const auto& b = address.bytes;
  std::string name;
  if (netaddr::has_ipv4_form(address)) {
    name.reserve(29);
    for (int i = 15; i >= 12; --i) {
      char digits[3];
      auto end = std::to_chars(digits, digits + sizeof digits, b[i]).ptr;
      name.append(digits, end);
      name += '.';
    }
    return name + "in-addr.arpa";
  }
  constexpr char hex[] = "0123456789abcdef";
  name.reserve(72);
  for (int i = 15; i >= 0; --i) {
    name += hex[b[i] & 0xf];
    name += '.';
    name += hex[b[i] >> 4];
    name += '.';
  }
  return name + "ip6.arpa";
}

}  // namespace dns
