#include "internal/httputils/log_anonymize.h"

#include <algorithm>

#include "lib/netaddr/address.h"

namespace korvel::httputils {

std::string anonymizeAddress(std::string_view text) {
  std::optional<netaddr::Address> address = netaddr::parse_address(text);
  if (!address) return std::string(text);
  auto& b = address->bytes;
  // IPv4 keeps its first three bytes (the last four of the mapped form), IPv6 its first six.
  std::fill(b.begin() + (netaddr::has_ipv4_form(*address) ? 15 : 6), b.end(), std::uint8_t{0});
  return netaddr::to_string(*address);
}

std::string anonymizeAddressList(std::string_view list) {
  std::string out;
  out.reserve(list.size());
  for (std::size_t start = 0;;) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    std::string_view element = list.substr(start, comma - start);
    const std::size_t lead = std::min(element.find_first_not_of(' '), element.size());
    const std::size_t trail = element.find_last_not_of(' ') + 1;
    out.append(element.substr(0, lead));
    if (lead < trail) out.append(anonymizeAddress(element.substr(lead, trail - lead)));
    if (trail > lead) out.append(element.substr(trail));
    if (comma == list.size()) return out;
    out += ',';
    start = comma + 1;
  }
}

}  // namespace korvel::httputils
