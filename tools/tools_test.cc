#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/asn_csv.h"
#include "tools/ranges.h"

namespace korvel::tools {
namespace {

std::vector<std::string> networks(const char* first, const char* last) {
  std::vector<std::string> out;
  for (const auto& n : range_to_networks(*mmdb::parse_address(first), *mmdb::parse_address(last)))
    out.push_back(mmdb::to_string(n.address) + "/" + std::to_string(n.length));
  return out;
}

TEST(RangeToNetworks, CoversExactlyTheRange) {
  const struct {
    const char *first, *last;
    std::vector<std::string> want;
  } cases[] = {
      {"1.0.0.0", "1.0.0.255", {"1.0.0.0/24"}},
      {"1.2.3.4", "1.2.3.4", {"1.2.3.4/32"}},
      {"1.0.128.0", "1.0.196.255", {"1.0.128.0/18", "1.0.192.0/22", "1.0.196.0/24"}},
      {"10.0.0.1", "10.0.0.6", {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}},
      {"0.0.0.0", "255.255.255.255", {"0.0.0.0/0"}},
      {"255.255.255.254", "255.255.255.255", {"255.255.255.254/31"}},
      {"2001:200::",
       "2001:200:1b9:ffff:ffff:ffff:ffff:ffff",
       {"2001:200::/40", "2001:200:100::/41", "2001:200:180::/43", "2001:200:1a0::/44", "2001:200:1b0::/45",
        "2001:200:1b8::/47"}},
      {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", {"::/0"}},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"}},
      {"1.2.3.5", "1.2.3.4", {}},
      {"1.2.3.4", "::1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(networks(c.first, c.last), c.want) << c.first << " - " << c.last;
}

TEST(ParseAsnRow, ReadsQuotedFields) {
  const struct {
    const char* line;
    bool ok;
    std::uint32_t number;
    const char* organization;
  } cases[] = {
      {"1.0.4.0,1.0.7.255,38803,Gtelecom Pty Ltd", true, 38803, "Gtelecom Pty Ltd"},
      {"1.0.0.0,1.0.0.255,13335,\"Cloudflare, Inc.\"", true, 13335, "Cloudflare, Inc."},
      {"2.26.200.0,2.26.215.255,201907,\"LLC \"\"SPUTNIK\"\"\"\r", true, 201907, "LLC \"SPUTNIK\""},
      {"2001::,2001::ffff,6939,", true, 6939, ""},
      {"1.0.0.0,1.0.0.255,x,Org", false, 0, ""},
      {"1.0.0.0,1.0.0.255,4294967296,Org", false, 0, ""},
      {"1.0.0.0,1.0.0.255,1", false, 0, ""},
      {"1.0.0.0,1.0.0.255,1,\"open", false, 0, ""},
      {"1.0.0,1.0.0.255,1,Org", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto row = parse_asn_row(c.line);
    ASSERT_EQ(row.has_value(), c.ok) << c.line;
    if (!row) continue;
    EXPECT_EQ(row->number, c.number);
    EXPECT_EQ(row->organization, c.organization);
  }
}

}  // namespace
}  // namespace korvel::tools
