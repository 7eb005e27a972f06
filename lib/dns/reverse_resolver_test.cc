#include "lib/dns/reverse_resolver.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <vector>

namespace dns {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A name server that takes every query and never answers: a UDP socket nobody reads.
struct SilentServer {
  asio::io_context context;
  asio::ip::udp::socket socket{context, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string address() const { return "127.0.0.1:" + std::to_string(socket.local_endpoint().port()); }
};

TEST(ReverseResolver, AWaiterGetsNoNameAtItsTimeoutAndOneLookupServesAll) {
  SilentServer server;
  asio::io_context context;
  ResolverOptions options;
  options.timeout = std::chrono::milliseconds(150);
  options.servers = server.address();
  auto resolver = ReverseResolver::create(context, options);
  ASSERT_TRUE(resolver) << resolver.error().message;
  const auto address = netaddr::ipv4_address(192, 0, 2, 44);
  EXPECT_EQ((*resolver)->find(address), nullptr);
  std::vector<std::pair<HostName, Clock::duration>> answers;
  const auto start = Clock::now();
  for (int i = 0; i < 2; ++i) {
    (*resolver)->wait(address, [&](const HostName& h) { answers.emplace_back(h, Clock::now() - start); });
    EXPECT_TRUE(answers.empty());  // never from within wait()
  }
  EXPECT_EQ((*resolver)->lookups_started(), 1u);  // the second waiter joined the first's lookup
  while (answers.size() < 2 && context.run_one()) {
  }
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& [answer, after] : answers) {
    EXPECT_EQ(answer, HostName{});
    EXPECT_GE(after, options.timeout);
    EXPECT_LT(after, options.timeout + std::chrono::milliseconds(500));
  }
  // The lookup goes on after its waiters left; a later waiter joins it.
  bool later = false;
  (*resolver)->wait(address, [&](const HostName&) { later = true; });
  EXPECT_EQ((*resolver)->lookups_started(), 1u);
  while (!later && context.run_one()) {
  }
  EXPECT_TRUE(later);
}

TEST(ReverseResolver, DestroyedWithLookupsInFlightCallsNoOne) {
  SilentServer server;
  asio::io_context context;
  ResolverOptions options;
  options.servers = server.address();
  auto resolver = ReverseResolver::create(context, options);
  ASSERT_TRUE(resolver);
  int called = 0;
  for (std::uint8_t i = 1; i <= 3; ++i)
    (*resolver)->wait(netaddr::ipv4_address(192, 0, 2, i), [&](const HostName&) { ++called; });
  context.poll();
  resolver->reset();
  context.run_for(std::chrono::milliseconds(50));  // what was pending is cancelled, not called
  EXPECT_EQ(called, 0);
}

TEST(ReverseResolver, RefusesAServerListCaresCannotRead) {
  asio::io_context context;
  ResolverOptions options;
  options.servers = "not an address";
  auto resolver = ReverseResolver::create(context, options);
  ASSERT_FALSE(resolver);
  EXPECT_NE(resolver.error().message.find("not an address"), std::string::npos) << resolver.error().message;
}

}  // namespace
}  // namespace dns
