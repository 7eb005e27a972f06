#include "lib/netaddr/prefix.h"

#include <gtest/gtest.h>

namespace {

using netaddr::contains;
using netaddr::parse_address;
using netaddr::parse_prefix;

TEST(Prefix, ParsesAddressesAndBlocks) {
  const struct {
    const char* text;
    const char* inside;
    const char* outside;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", "192.0.2.8"},
      {"192.0.2.0/24", "192.0.2.255", "192.0.3.0"},
      {"10.1.2.3/8", "10.200.0.1", "11.0.0.0"},             // bits past the length are cleared
      {"0.0.0.0/0", "255.255.255.255", "::1"},              // every IPv4 address, no IPv6 one
      {"192.0.2.0/24", "::ffff:192.0.2.9", "::192.0.2.9"},  // IPv4 peers of an IPv6 socket
      {"172.16.0.0/12", "172.31.255.255", "172.32.0.0"},
      {"2001:db8::/32", "2001:db8:ffff::1", "2001:db9::"},
      {"2001:db8::1", "2001:db8::1", "2001:db8::2"},
      {"fd00::/7", "fdff::1", "fe00::"},
      {"2001:db8::/127", "2001:db8::1", "2001:db8::2"},
      {"::ffff:0:0/96", "1.2.3.4", "::1"},
  };
  for (const auto& c : cases) {
    const auto p = parse_prefix(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_TRUE(contains(*p, *parse_address(c.inside))) << c.text << " " << c.inside;
    EXPECT_FALSE(contains(*p, *parse_address(c.outside))) << c.text << " " << c.outside;
  }
  EXPECT_TRUE(contains(*parse_prefix("::/0"), *parse_address("1.2.3.4")));  // IPv4 is mapped into it
}

TEST(Prefix, RefusesEverythingElse) {
  for (const char* text : {"", "/", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/08", "10.0.0.0/-1",
                           "10.0.0.0/+8", "10.0.0.0/8/8", "10.0.0.0 /8", "10.0.0.0/ 8", "10.0.0/8", "example.test",
                           "fe80::1%eth0/64", "[::1]/128", "10.0.0.0/1000"})
    EXPECT_FALSE(parse_prefix(text)) << '"' << text << '"';
}

TEST(Prefix, ListHoldsWhatAnyEntryHolds) {
  const std::vector<netaddr::Prefix> list{*parse_prefix("10.0.0.0/8"), *parse_prefix("2001:db8::/32")};
  EXPECT_TRUE(contains(list, *parse_address("10.9.9.9")));
  EXPECT_TRUE(contains(list, *parse_address("2001:db8::5")));
  EXPECT_FALSE(contains(list, *parse_address("192.0.2.1")));
  EXPECT_FALSE(contains(std::vector<netaddr::Prefix>{}, *parse_address("10.9.9.9")));
}

TEST(Prefix, WritesItsTextInPlace) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"81.2.69.160/23", "81.2.68.0/23"},  // IPv4 length, dotted
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"255.255.255.255", "255.255.255.255/32"},
      {"100.20.3.0/24", "100.20.3.0/24"},  // every width of octet
      {"::ffff:0:0/96", "0.0.0.0/0"},
      {"::ffff:0:0/95", "::fffe:0:0/95"},  // shorter than the mapped block: IPv6 form
      {"2001:db8::/32", "2001:db8::/32"},
      {"::/0", "::/0"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},  // the longest
  };
  for (const auto& c : cases) {
    const auto p = parse_prefix(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(netaddr::to_text(*p).view(), c.want) << c.text;
    EXPECT_EQ(netaddr::to_string(*p), c.want) << c.text;
  }
  EXPECT_TRUE(netaddr::Text().empty());
}

}  // namespace
