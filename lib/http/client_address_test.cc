#include "lib/http/client_address.h"

#include <gtest/gtest.h>

#include "lib/http/host_port.h"
#include "lib/http/test_util.h"

namespace {

using http::testing::make_request;

http::ForwardingRule rule(std::string header, std::string proxies = "", std::string port_header = "") {
  http::ForwardingRule r{std::move(header), std::move(port_header), {}};
  for (std::size_t at = 0; !proxies.empty();) {
    const std::size_t comma = proxies.find(',', at);
    r.proxies.push_back(*netaddr::parse_prefix(proxies.substr(at, comma - at)));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return r;
}

TEST(ClientAddress, RemoteAddressIsParsedAndWrittenOut) {
  const struct {
    const char *remote, *want;
  } cases[] = {
      {"192.0.2.7:40000", "192.0.2.7"},
      {"0.0.0.0:1", "0.0.0.0"},
      {"255.255.255.255:1", "255.255.255.255"},
      {" 192.0.2.7:40000\t", "192.0.2.7"},
      {"[2001:db8:0:0:0:0:0:1]:51000", "2001:db8::1"},
      {"[2001:db8:0:0:1:0:0:1]:51000", "2001:db8::1:0:0:1"},                    // the first of two equal zero runs
      {"[2001:db8:0:1:0:0:0:1]:1", "2001:db8:0:1::1"},                          // the longer run, not the first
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
      {"192.0.2.7", ""},             // no port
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
    EXPECT_EQ(http::client_address(make_request("GET", "/", {}, c.remote), rule("")).text, c.want)
        << '"' << c.remote << '"';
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
  for (const auto& c : cases)
    EXPECT_EQ(http::client_address(make_request("GET", "/", c.headers), rule("X-Client-Address")).text, c.want);
  // Without a trusted header, forwarded addresses play no part.
  EXPECT_EQ(http::client_address(make_request("GET", "/", {{"X-Client-Address", "198.51.100.9"}}), rule("")).text,
            "192.0.2.7");
}

TEST(ClientAddress, CarriesTheBytesItsTextParsesTo) {
  // The lookups take these bytes; they must be what the text says, from either source.
  const auto peer = http::client_address(make_request("GET", "/", {}, "[::ffff:198.51.100.7]:1"), rule(""));
  EXPECT_EQ(peer.address, netaddr::ipv4_address(198, 51, 100, 7));
  const auto header = http::client_address(make_request("GET", "/", {{"X-Real-Ip", "2001:db8::1"}}), rule("X-Real-Ip"));
  EXPECT_EQ(header.address, netaddr::parse_address("2001:db8::1"));
  EXPECT_FALSE(
      http::client_address(make_request("GET", "/", {{"X-Real-Ip", "not-an-address"}}), rule("X-Real-Ip")).address);
  EXPECT_FALSE(http::client_address(make_request("GET", "/", {}, "[fe80::1%eth0]:40000"), rule("")).address);
}

TEST(ClientAddress, SplitHostPortFollowsGo) {
  const struct {
    const char *in, *host, *port;
    bool ok;
  } cases[] = {
      {"a:1", "a", "1", true}, {"[::1]:", "::1", "", true},
      {":80", "", "80", true}, {"[fe80::1%eth0]:40000", "fe80::1%eth0", "40000", true},
      {"a", "", "", false},    {"[a]b:1", "", "", false},
      {"a]:1", "", "", false}, {"[a:1", "", "", false},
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

namespace {

// The client-address rule over peer x header values x trusted list.
TEST(ClientAddress, ForwardedHeadersCountOnlyFromTrustedProxies) {
  const struct {
    const char* peer;
    const char* header;   // the trusted header
    const char* proxies;  // -trusted-proxies
    std::vector<std::pair<std::string, std::string>> headers;
    const char* want;
  } cases[] = {
      // The gate: a header counts only from a listed peer.
      {"10.1.2.3:1", "X-Real-Ip", "10.0.0.0/8", {{"X-Real-IP", "8.8.8.8"}}, "8.8.8.8"},
      {"192.0.2.7:1", "X-Real-Ip", "10.0.0.0/8", {{"X-Real-IP", "8.8.8.8"}}, "192.0.2.7"},
      {"192.0.2.7:1", "X-Real-Ip", "", {{"X-Real-IP", "8.8.8.8"}}, "8.8.8.8"},  // no list: any peer, as before
      {"[::ffff:10.1.2.3]:1", "X-Real-Ip", "10.0.0.0/8", {{"X-Real-IP", "8.8.8.8"}}, "8.8.8.8"},  // IPv4-mapped peer
      {"[2001:db8::5]:1", "X-Real-Ip", "2001:db8::/32", {{"X-Real-IP", "8.8.8.8"}}, "8.8.8.8"},
      {"[2001:db9::5]:1", "X-Real-Ip", "2001:db8::/32", {{"X-Real-IP", "8.8.8.8"}}, "2001:db9::5"},
      {"[fe80::1%eth0]:1", "X-Real-Ip", "::/0", {{"X-Real-IP", "8.8.8.8"}}, ""},  // a peer with no address is no proxy
      {"10.1.2.3:1", "X-Real-Ip", "10.0.0.0/8", {{"X-Real-IP", ""}}, "10.1.2.3"},
      {"10.1.2.3:1", "X-Real-Ip", "10.0.0.0/8", {{"X-Real-IP", "a b"}}, "a b"},  // as received
      // X-Forwarded-For is walked from the right.
      {"10.0.0.1:1", "X-Forwarded-For", "10.0.0.0/8", {{"X-Forwarded-For", "1.2.3.4, 81.2.69.160"}}, "81.2.69.160"},
      {"10.0.0.1:1", "X-Forwarded-For", "", {{"X-Forwarded-For", "1.2.3.4, 81.2.69.160"}}, "81.2.69.160"},
      {"10.0.0.1:1",
       "X-Forwarded-For",
       "10.0.0.0/8",
       {{"X-Forwarded-For", "6.6.6.6, 81.2.69.160, 10.0.0.2"}},
       "81.2.69.160"},  // a spoofed left-most entry is never reached
      {"10.0.0.1:1", "X-Forwarded-For", "10.0.0.0/8", {{"X-Forwarded-For", "10.0.0.3,10.0.0.2"}}, "10.0.0.3"},
      {"10.0.0.1:1", "X-Forwarded-For", "10.0.0.0/8", {{"X-Forwarded-For", "81.2.69.160, x, 10.0.0.2"}}, "10.0.0.2"},
      {"10.0.0.1:1", "X-Forwarded-For", "10.0.0.0/8", {{"X-Forwarded-For", "81.2.69.160, 10.0.0.2,"}}, "10.0.0.1"},
      {"10.0.0.1:1", "X-Forwarded-For", "10.0.0.0/8", {{"X-Forwarded-For", "not-an-address"}}, "10.0.0.1"},
      {"10.0.0.1:1", "X-Forwarded-For", "10.0.0.0/8", {{"X-Forwarded-For", ""}}, "10.0.0.1"},
      {"10.0.0.1:1", "X-Forwarded-For", "10.0.0.0/8", {}, "10.0.0.1"},
      {"10.0.0.1:1",
       "X-Forwarded-For",
       "10.0.0.0/8",
       {{"X-Forwarded-For", "1.2.3.4"}, {"X-Forwarded-For", "81.2.69.160, 10.0.0.2"}},
       "81.2.69.160"},  // repeated lines are one list, in order
      {"10.0.0.1:1",
       "X-Forwarded-For",
       "10.0.0.0/8",
       {{"X-Forwarded-For", "81.2.69.160"}, {"X-Forwarded-For", "10.0.0.2"}},
       "81.2.69.160"},
      {"192.0.2.7:1", "X-Forwarded-For", "10.0.0.0/8", {{"X-Forwarded-For", "81.2.69.160"}}, "192.0.2.7"},
      {"10.0.0.1:1", "X-Forwarded-For", "10.0.0.0/8", {{"X-Forwarded-For", "2001:DB8::1"}}, "2001:db8::1"},
      {"10.0.0.1:1", "X-Forwarded-For", "10.0.0.0/8", {{"X-Forwarded-For", "[2001:db8::1]:4711"}}, "2001:db8::1"},
      {"10.0.0.1:1", "X-Forwarded-For", "10.0.0.0/8", {{"X-Forwarded-For", "81.2.69.160:4711"}}, "81.2.69.160"},
      {"10.0.0.1:1", "X-Forwarded-For", "10.0.0.0/8", {{"X-Forwarded-For", "81.2.69.160:99999"}}, "10.0.0.1"},
      // Forwarded: its for= parameters, walked alike.
      {"10.0.0.1:1",
       "Forwarded",
       "10.0.0.0/8",
       {{"Forwarded", "for=192.0.2.60;proto=http;by=203.0.113.43"}},
       "192.0.2.60"},
      {"10.0.0.1:1",
       "Forwarded",
       "10.0.0.0/8",
       {{"Forwarded", "For=\"[2001:db8:cafe::17]:4711\""}},
       "2001:db8:cafe::17"},
      {"10.0.0.1:1", "Forwarded", "10.0.0.0/8", {{"Forwarded", "for=\"192.0.2.60:4711\""}}, "192.0.2.60"},
      {"10.0.0.1:1",
       "Forwarded",
       "10.0.0.0/8,2001:db8::/32",
       {{"Forwarded", "for=6.6.6.6, for=192.0.2.43;proto=https, for=\"[2001:db8::1]\""}},
       "192.0.2.43"},
      {"10.0.0.1:1", "Forwarded", "10.0.0.0/8", {{"Forwarded", "for=192.0.2.43, for=unknown"}}, "10.0.0.1"},
      {"10.0.0.1:1",
       "Forwarded",
       "10.0.0.0/8",
       {{"Forwarded", "for=192.0.2.43, for=_hidden, for=10.0.0.5"}},
       "10.0.0.5"},
      {"10.0.0.1:1", "Forwarded", "10.0.0.0/8", {{"Forwarded", "proto=https;by=10.0.0.9"}}, "10.0.0.1"},
      {"10.0.0.1:1", "Forwarded", "10.0.0.0/8", {{"Forwarded", "for=\"[2001:db8::1]:4711\", for=\"a,b\""}}, "10.0.0.1"},
      {"10.0.0.1:1", "Forwarded", "10.0.0.0/8", {{"Forwarded", "for=[2001:db8::1]"}}, "2001:db8::1"},
  };
  for (const auto& c : cases) {
    const auto got = http::client_address(make_request("GET", "/", c.headers, c.peer), rule(c.header, c.proxies));
    EXPECT_EQ(got.text, c.want) << c.peer << " " << c.header << " [" << c.proxies << "] "
                                << (c.headers.empty() ? "" : c.headers.back().second);
    if (*c.want && c.want != std::string_view("a b")) {
      EXPECT_EQ(got.address, netaddr::parse_address(c.want)) << c.want;
    }
  }
}

TEST(ClientAddress, PortHeaderCountsUnderTheSameGate) {
  const struct {
    const char* peer;
    const char* proxies;
    const char* port;  // the X-Real-Port value sent; nullptr: none
    const char* want;
  } cases[] = {
      {"10.0.0.1:35400", "10.0.0.0/8", "40001", "40001"},  {"10.0.0.1:35400", "", "40001", "40001"},
      {"192.0.2.7:35400", "10.0.0.0/8", "40001", "35400"}, {"10.0.0.1:35400", "10.0.0.0/8", nullptr, "35400"},
      {"10.0.0.1:35400", "10.0.0.0/8", "", "35400"},       {"10.0.0.1:35400", "10.0.0.0/8", "65536", "35400"},
      {"10.0.0.1:35400", "10.0.0.0/8", "4x", "35400"},     {"10.0.0.1:35400", "10.0.0.0/8", "080", "35400"},
      {"[2001:db8::1]:51000", "2001:db8::/32", "0", "0"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.port) headers.emplace_back("X-Real-Port", c.port);
    const http::Request request = make_request("GET", "/", headers, c.peer);  // the port points into it
    const auto got = http::client_address(request, rule("", c.proxies, "X-Real-Port"));
    EXPECT_EQ(got.port, c.want) << c.peer << " " << (c.port ? c.port : "-");
  }
  // Without a port header the connection's port stands, whatever the address header says.
  const http::Request request = make_request("GET", "/", {{"X-Real-Port", "1"}}, "10.0.0.1:35400");
  EXPECT_EQ(http::client_address(request, rule("X-Real-Ip")).port, "35400");
}

}  // namespace
