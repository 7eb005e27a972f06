#include "lib/http/host_port.h"

#include <string>

namespace http {
namespace {

base::Error address_error(std::string_view address, std::string_view why) {
  return base::make_error(std::errc::invalid_argument, "address " + std::string(address) + ": " + std::string(why));
}

}  // namespace

base::Result<HostPort> split_host_port(std::string_view address) {
  constexpr std::string_view missing_port = "missing port in address";
  constexpr std::string_view too_many_colons = "too many colons in address";
  std::size_t last = address.rfind(':');
  if (last == std::string_view::npos) return address_error(address, missing_port);
  std::string_view host;
  std::size_t j = 0, k = 0;  // no '[' before j and no ']' before k may follow
  if (address.front() == '[') {
    std::size_t end = address.find(']');
    if (end == std::string_view::npos) return address_error(address, "missing ']' in address");
    if (end + 1 == address.size()) return address_error(address, missing_port);
    if (end + 1 != last) return address_error(address, address[end + 1] == ':' ? too_many_colons : missing_port);
    host = address.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = address.substr(0, last);
    if (host.find(':') != std::string_view::npos) return address_error(address, too_many_colons);
  }
  if (address.find('[', j) != std::string_view::npos) return address_error(address, "unexpected '[' in address");
  if (address.find(']', k) != std::string_view::npos) return address_error(address, "unexpected ']' in address");
  return HostPort{host, address.substr(last + 1)};
}

}  // namespace http
