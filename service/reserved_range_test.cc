#include "service/reserved_range.h"

#include <gtest/gtest.h>

namespace korvel::service {
namespace {

TEST(ReservedRange, NamesEachBlockAndItsEdges) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"10.0.0.0", "private"},
      {"10.255.255.255", "private"},
      {"11.0.0.0", ""},
      {"172.15.255.255", ""},
      {"172.16.0.0", "private"},
      {"172.31.255.255", "private"},
      {"172.32.0.0", ""},
      {"192.168.1.1", "private"},
      {"192.169.0.0", ""},
      {"127.0.0.1", "loopback"},
      {"127.255.255.254", "loopback"},
      {"169.254.169.254", "link-local"},
      {"169.253.0.1", ""},
      {"192.0.2.1", "documentation"},
      {"192.0.3.1", ""},
      {"198.51.100.7", "documentation"},
      {"203.0.113.255", "documentation"},
      {"203.0.114.0", ""},
      {"81.2.69.160", ""},
      {"0.0.0.0", ""},
      {"::ffff:10.1.2.3", "private"},  // IPv4-mapped: its IPv4 address counts
      {"::ffff:81.2.69.160", ""},
      {"::1", "loopback"},
      {"::", ""},
      {"::2", ""},
      {"::10.0.0.1", ""},  // IPv4-compatible is no IPv4 address
      {"fe80::1", "link-local"},
      {"febf:ffff::1", "link-local"},
      {"fec0::1", ""},
      {"fc00::1", "private"},
      {"fdff:ffff::1", "private"},
      {"fe00::1", ""},
      {"2001:db8::1", "documentation"},
      {"2001:db8:ffff::1", "documentation"},
      {"2001:db9::1", ""},
      {"3fff:fff::1", "documentation"},
      {"3fff:1000::1", ""},
      {"2a02:8100::1", ""},
  };
  for (const auto& [text, want] : rows) {
    const auto address = netaddr::parse_address(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(ReservedRange(*address), want) << text;
  }
}

}  // namespace
}  // namespace korvel::service
