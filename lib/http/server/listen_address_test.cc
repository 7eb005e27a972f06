/*
 * Tests the address splitter and listen_on against real sockets on the local machine. Two tables
 * pin the exact error texts, since callers see these as they are, and a last test opens sockets
 * and reads their options back. The ports bound are 0, so the system picks a free one and the
 * tests do not collide with running servers.
 */
#include "lib/http/server/listen_address.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace {

TEST(ListenAddress, SplitHostPort) {
  const struct {
    const char *address, *host, *port, *error;
  } cases[] = {
      {"localhost:http", "localhost", "http", nullptr},
      {":8080", "", "8080", nullptr},
      {"127.0.0.1:", "127.0.0.1", "", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {"[fe80::1%lo]:80", "fe80::1%lo", "80", nullptr},
      {"8080", nullptr, nullptr, "address 8080: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]80:", nullptr, nullptr, "address [::1]80:: missing port in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = http::split_host_port(c.address);
    // A null error marks a row that must split; its host and port are then compared, and either
    // may be empty, as in ":8080".
    if (c.error) {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r) << c.address << ": " << r.error().message;
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

// The rows fail at successive stages: splitting, the port's range, the service lookup and finally
// bind. Only the last reaches a socket, so only its text names the address after "listen tcp".
TEST(ListenAddress, Failures) {
  const struct {
    const char *address, *error;
  } cases[] = {
      {"8080", "listen tcp: address 8080: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},  // not a local address
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    boost::asio::ip::tcp::acceptor acceptor(io);
    auto r = http::listen_on(acceptor, c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().message, c.error);
    // For the bind row this shows that a socket already opened was closed again after the failure.
    EXPECT_FALSE(acceptor.is_open()) << c.address;
  }
}

TEST(ListenAddress, Listens) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor v4(io), any(io);
  ASSERT_TRUE(http::listen_on(v4, "127.0.0.1:0"));
  EXPECT_EQ(v4.local_endpoint().address().to_string(), "127.0.0.1");
  // The endpoint is read back from the socket, so it holds the port the system chose instead of
  // the 0 asked for.
  EXPECT_NE(v4.local_endpoint().port(), 0);
  boost::asio::socket_base::reuse_address reuse;
  v4.get_option(reuse);
  EXPECT_TRUE(reuse.value());

  ASSERT_TRUE(http::listen_on(any, ":0"));
  // On a host without IPv6, listen_on falls back to an IPv4 socket, which has no v6_only option to
  // read.
  if (any.local_endpoint().address().is_v6()) {  // a dual-stack socket unless IPv6 is missing
    EXPECT_TRUE(any.local_endpoint().address().is_unspecified());
    boost::asio::ip::v6_only v6_only;
    any.get_option(v6_only);
    EXPECT_FALSE(v6_only.value());
  }
}

}  // namespace
