#include "lib/http/client_address.h"
#include "lib/http/host_port.h"

#include <gtest/gtest.h>

#include "lib/http/test_util.h"

namespace {

using http::testing::make_request;

TEST(ClientAddress, RemoteAddressIsParsedAndWrittenOut) {
  const struct {
    const char *remote, *want;
  } cases[] = {
      {"192.0.2.7:40000", "192.0.2.7"},
      {"0.0.0.0:1", "0.0.0.0"},
      {"255.255.255.255:1", "255.255.255.255"},
      {" 192.0.2.7:40000\t", "192.0.2.7"},
      {"[2001:db8:0:0:0:0:0:1]:51000", "2001:db8::1"},
      {"[2001:db8:0:0:1:0:0:1]:51000", "2001:db8::1:0:0:1"},  // the first of two equal zero runs
      {"[2001:db8:0:1:0:0:0:1]:1", "2001:db8:0:1::1"},        // the longer run, not the first
      {"[2001:0DB8:0000:0001:0001:0001:0001:0001]:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays
      {"[FEDC:BA98:7654:3210:fedc:ba98:7654:3210]:1", "fedc:ba98:7654:3210:fedc:ba98:7654:3210"},
      {"[::]:1", "::"},
      {"[::1]:1", "::1"},
      {"[1::]:1", "1::"},
      {"[::ffff:198.51.100.7]:1", "198.51.100.7"},  // an IPv4 peer on an IPv6 listener
      {"[::ffff:c633:6407]:1", "198.51.100.7"},
      {"[::198.51.100.7]:1", "::c633:6407"},
      {"[64:ff9b::192.0.2.1]:1", "64:ff9b::c000:201"},
      {"[fe80::1%eth0]:40000", ""},  // a zone is no IP address
      {"192.0.2.7", ""},            // no port
      {"[::1]", ""},
      {"::1:80", ""},  // too many colons
      {"[::1]x:80", ""},
      {"[[::1]]:80", ""},
      {"example.test:80", ""},
      {"", ""},
      {"256.0.0.1:1", ""},
      {"01.2.3.4:1", ""},  // leading zeros would be read as octal elsewhere
      {"1.2.3:1", ""},
      {"1.2.3.4.5:1", ""},
      {"[1:2:3:4:5:6:7:8:9]:1", ""},
      {"[1:2:3:4:5:6:7::8]:1", ""},  // "::" standing for no group
      {"[12345::]:1", ""},
      {"[1:::2]:1", ""},
      {"[::1.2.3.4.5]:1", ""},
      {"[1.2.3.4::]:1", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http::client_address(make_request("GET", "/", {}, c.remote), "").text, c.want) << '"' << c.remote << '"';
}

TEST(ClientAddress, TrustedHeaderWinsWhenItsFirstValueIsNotEmpty) {
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* want;
  } cases[] = {
      {{{"x-client-address", "198.51.100.9"}}, "198.51.100.9"},
      {{{"X-Client-Address", "not-an-address"}}, "not-an-address"},
      {{{"X-Client-Address", "a"}, {"X-Client-Address", "b"}}, "a"},
      {{{"X-Client-Address", ""}, {"X-Client-Address", "b"}}, "192.0.2.7"},
      {{{"X-Forwarded-For", "198.51.100.9"}, {"X-Real-Ip", "198.51.100.8"}}, "192.0.2.7"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::client_address(make_request("GET", "/", c.headers), "X-Client-Address").text, c.want);
  // Without a trusted header, forwarded addresses play no part.
  EXPECT_EQ(http::client_address(make_request("GET", "/", {{"X-Client-Address", "198.51.100.9"}}), "").text, "192.0.2.7");
}

TEST(ClientAddress, CarriesTheBytesItsTextParsesTo) {
  // The lookups take these bytes; they must be what the text says, from either source.
  const auto peer = http::client_address(make_request("GET", "/", {}, "[::ffff:198.51.100.7]:1"), "");
  EXPECT_EQ(peer.address, netaddr::ipv4_address(198, 51, 100, 7));
  const auto header = http::client_address(make_request("GET", "/", {{"X-Real-Ip", "2001:db8::1"}}), "X-Real-Ip");
  EXPECT_EQ(header.address, netaddr::parse_address("2001:db8::1"));
  EXPECT_FALSE(http::client_address(make_request("GET", "/", {{"X-Real-Ip", "not-an-address"}}), "X-Real-Ip").address);
  EXPECT_FALSE(http::client_address(make_request("GET", "/", {}, "[fe80::1%eth0]:40000"), "").address);
}

TEST(ClientAddress, SplitHostPortFollowsGo) {
  const struct {
    const char *in, *host, *port;
    bool ok;
  } cases[] = {
      {"a:1", "a", "1", true},          {"[::1]:", "::1", "", true}, {":80", "", "80", true},
      {"[fe80::1%eth0]:40000", "fe80::1%eth0", "40000", true},       {"a", "", "", false},
      {"[a]b:1", "", "", false},        {"a]:1", "", "", false},     {"[a:1", "", "", false},
  };
  for (const auto& c : cases) {
    const auto got = http::split_host_port(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (!got) continue;
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
  }
}

}  // namespace
