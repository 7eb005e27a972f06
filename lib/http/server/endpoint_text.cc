#include "lib/http/server/endpoint_text.h"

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

}  // namespace http
