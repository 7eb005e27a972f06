#include "lib/http/server/endpoint_text.h"

#include <algorithm>

namespace http {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string out;
  if (address.is_v4()) {
    out = address.to_v4().to_string();
  } else if (address.to_v6().is_v4_mapped()) {
    out = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  } else {
    out = '[' + address.to_v6().to_string() + ']';
  }
  out += ':';
  out += std::to_string(endpoint.port());
  return out;
}

netaddr::Address endpoint_address(const boost::asio::ip::tcp::endpoint& endpoint) {
  const boost::asio::ip::address a = endpoint.address();
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return netaddr::ipv4_address(b[0], b[1], b[2], b[3]);
  }
  netaddr::Address out;
  const auto b = a.to_v6().to_bytes();
  std::copy(b.begin(), b.end(), out.bytes.begin());
  return out;
}

}  // namespace http
