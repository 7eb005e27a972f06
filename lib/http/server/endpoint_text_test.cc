#include "lib/http/server/endpoint_text.h"

#include <gtest/gtest.h>

namespace {

TEST(EndpointText, ShowsAddressesAsPeersSeeThem) {
  namespace ip = boost::asio::ip;
  const struct {
    const char* address;
    unsigned short port;
    const char* want;
  } cases[] = {
      {"127.0.0.1", 40000, "127.0.0.1:40000"},      {"::1", 80, "[::1]:80"},
      {"::ffff:192.0.2.7", 1234, "192.0.2.7:1234"},  // an IPv4 peer of a dual-stack socket
      {"2001:db8::1", 443, "[2001:db8::1]:443"},    {"fe80::1%lo", 40000, "[fe80::1%lo]:40000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http::endpoint_text(ip::tcp::endpoint(ip::make_address(c.address), c.port)), c.want) << c.address;
}

}  // namespace
