#include "lib/netaddr/address.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseAddress, AcceptsStrictForms) {
  const struct {
    const char* text;
    const char* standard;  // to_string of the result
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.0.10", "10.0.0.10"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::A", "2001:db8::a"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::ffff:c000:201", "192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
  };
  for (const auto& c : cases) {
    auto a = netaddr::parse_address(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(netaddr::to_string(*a), c.standard) << c.text;
  }
}

TEST(ParseAddress, RefusesEverythingElse) {
  const char* const refused[] = {"",
                                 "010.0.0.1",
                                 "1.2.3.04",
                                 "1.2.3",
                                 "1.2.3.4.5",
                                 "1.2.3.256",
                                 "1.2.3.4 ",
                                 " 1.2.3.4",
                                 "1.2.3.4:80",
                                 "1..2.3",
                                 "1.2.3.",
                                 ".1.2.3",
                                 "1.2.3.-4",
                                 "1.2.3.1000",
                                 "localhost",
                                 "fe80::1%eth0",
                                 "[::1]",
                                 ":",
                                 ":::",
                                 "1:::2",
                                 "1::2::3",
                                 ":1::",
                                 "1::2:",
                                 "1:2:3:4:5:6:7:8:9",
                                 "1:2:3:4:5:6:7:8::",
                                 "::1:2:3:4:5:6:7:8",
                                 "1:2:3:4:5:6:7",
                                 "12345::",
                                 "g::",
                                 "1:2:3:4:5:6:7:1.2.3.4",
                                 "::1.2.3",
                                 "::1.2.3.04",
                                 "::1.2.3.4:5",
                                 "::ffff:1.2.3.4.",
                                 "1.2.3.4::"};
  for (const char* text : refused) {
    EXPECT_FALSE(netaddr::parse_address(text)) << '"' << text << '"';
  }
}

TEST(ParseAddress, IPv4IsHeldMapped) {
  auto a = netaddr::parse_address("198.51.100.7");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, netaddr::ipv4_address(198, 51, 100, 7));
  EXPECT_EQ(*a, *netaddr::parse_address("::ffff:198.51.100.7"));
}

TEST(HasIPv4Form, OnlyMappedAddresses) {
  EXPECT_TRUE(netaddr::has_ipv4_form(*netaddr::parse_address("0.0.0.0")));
  EXPECT_TRUE(netaddr::has_ipv4_form(*netaddr::parse_address("::ffff:1.2.3.4")));
  EXPECT_FALSE(netaddr::has_ipv4_form(*netaddr::parse_address("::1.2.3.4")));
  EXPECT_FALSE(netaddr::has_ipv4_form(*netaddr::parse_address("1::ffff:1.2.3.4")));
  EXPECT_FALSE(netaddr::has_ipv4_form(*netaddr::parse_address("::fffe:1.2.3.4")));
}

TEST(ToString, CompressesTheFirstLongestZeroRun) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},     // tie: the first run
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a lone zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:ffff:0:0", "0.0.0.0"},  // IPv4-mapped: dotted
      {"0:0:0:0:0:fffe:0:0", "::fffe:0:0"},
      {"abcd:ef01:2345:6789:abcd:ef01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
  };
  for (const auto& c : cases) EXPECT_EQ(netaddr::to_string(*netaddr::parse_address(c.text)), c.want) << c.text;
}

}  // namespace
