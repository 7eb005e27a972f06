#include "lib/dns/reverse_name.h"

#include <gtest/gtest.h>

namespace dns {
namespace {

TEST(ReverseName, BothFamilies) {
  const struct {
    const char* address;
    const char* want;
  } cases[] = {
      {"198.51.100.7", "7.100.51.198.in-addr.arpa"},
      {"0.0.0.0", "0.0.0.0.in-addr.arpa"},
      {"255.1.10.100", "100.10.1.255.in-addr.arpa"},
      // An IPv4-mapped address is asked for under in-addr.arpa.
      {"::ffff:192.0.2.1", "1.2.0.192.in-addr.arpa"},
      {"2001:db8::567:89ab", "b.a.9.8.7.6.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
      {"::1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa"},
  };
  for (const auto& c : cases) {
    auto address = netaddr::parse_address(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(reverse_name(*address), c.want) << c.address;
  }
}

}  // namespace
}  // namespace dns
