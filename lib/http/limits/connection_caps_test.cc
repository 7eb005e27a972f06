#include "lib/http/limits/connection_caps.h"

#include <gtest/gtest.h>

#include <list>
#include <thread>
#include <vector>

namespace http::limits {
namespace {

using Hold = ConnectionCaps::Hold;

const netaddr::Address a = netaddr::ipv4_address(127, 0, 0, 2);
const netaddr::Address b = netaddr::ipv4_address(127, 0, 0, 3);

// A connection admitted by both caps, or nullptr.
std::unique_ptr<Hold> connect(ConnectionCaps& caps, const netaddr::Address& client) {
  auto hold = std::make_unique<Hold>();
  if (!caps.admit(*hold) || !caps.admit_client(*hold, client)) return nullptr;
  return hold;
}

TEST(ConnectionCaps, TotalCapRefusesPastItAndAdmitsOnceASlotIsFree) {
  ConnectionCaps caps({.total = 2}, 1);
  auto first = connect(caps, a), second = connect(caps, b);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(connect(caps, a));
  EXPECT_FALSE(connect(caps, b));
  EXPECT_EQ(caps.refused(Cap::total), 2u);
  EXPECT_EQ(caps.refused(Cap::per_client), 0u);
  Hold moved(std::move(*first));
  first.reset();  // the moved-from hold gives nothing back
  EXPECT_FALSE(connect(caps, a));
  { Hold gone(std::move(moved)); }
  EXPECT_EQ(caps.connections(), 1u);
  EXPECT_TRUE(connect(caps, a));
}

TEST(ConnectionCaps, PerClientCapCountsEachAddressApart) {
  ConnectionCaps caps({.per_client = 2}, 7);
  // IPv6 addresses are counted whole: two hosts of one /64 have caps of their own.
  const netaddr::Address v6a = *netaddr::parse_address("2001:db8::1");
  const netaddr::Address v6b = *netaddr::parse_address("2001:db8::2");
  std::vector<std::unique_ptr<Hold>> held;
  for (const auto& client : {a, a, b, v6a, v6a, v6b}) {
    held.push_back(connect(caps, client));
    ASSERT_TRUE(held.back());
  }
  EXPECT_FALSE(connect(caps, a));
  EXPECT_FALSE(connect(caps, v6a));
  EXPECT_TRUE(connect(caps, b));  // given back at once
  EXPECT_EQ(caps.refused(Cap::per_client), 2u);
  EXPECT_EQ(caps.clients(), 4u);
  held[0].reset();
  EXPECT_TRUE(held[0] = connect(caps, a));
  held.clear();
  EXPECT_EQ(caps.clients(), 0u) << "an address leaves the table with its last connection";
}

TEST(ConnectionCaps, FullClientTableRefusesNewAddressesOnly) {
  ConnectionCaps caps({.total = 0, .per_client = 3, .clients = 2}, 3);
  auto one = connect(caps, a), two = connect(caps, b);
  ASSERT_TRUE(one && two);
  EXPECT_FALSE(connect(caps, netaddr::ipv4_address(10, 0, 0, 1)));
  EXPECT_TRUE(connect(caps, a));
  EXPECT_EQ(caps.clients(), 2u);
  two.reset();
  EXPECT_TRUE(connect(caps, netaddr::ipv4_address(10, 0, 0, 1)));
}

TEST(ConnectionCaps, RefusedByPerClientGivesItsTotalSlotBack) {
  ConnectionCaps caps({.total = 2, .per_client = 1}, 5);
  auto held = connect(caps, a);
  ASSERT_TRUE(held);
  EXPECT_FALSE(connect(caps, a));
  EXPECT_EQ(caps.connections(), 1u);
  EXPECT_TRUE(connect(caps, b));
}

TEST(ConnectionCaps, ReportSumsEachWindowOnce) {
  ConnectionCaps caps(
      {.total = 2, .per_client = 1, .total_name = "-max-connections", .per_client_name = "-max-connections-per-client"},
      9);
  EXPECT_TRUE(caps.report().empty());
  auto first = connect(caps, a);
  EXPECT_FALSE(connect(caps, a));
  EXPECT_TRUE(caps.open_report());
  auto second = connect(caps, b);
  EXPECT_FALSE(connect(caps, b));
  EXPECT_FALSE(connect(caps, b));
  EXPECT_FALSE(caps.open_report()) << "the window is open";
  EXPECT_EQ(caps.report(),
            (std::vector<std::string>{"Refused 2 connections over -max-connections 2 in the last second",
                                      "Refused 1 connection over -max-connections-per-client 1 in the last second"}));
  EXPECT_TRUE(caps.report().empty());
  EXPECT_TRUE(caps.open_report()) << "the report closed the window";
}

// Workers admit and end connections at once: the counts stay exact, so once they stop
// the caps admit exactly what is left of them, and all is given back at the end.
TEST(ConnectionCaps, ConcurrentConnectionsKeepTheCountsExact) {
  constexpr std::size_t total = 8, per_client = 3;
  ConnectionCaps caps({.total = total, .per_client = per_client}, 11);
  auto client = [](int i) { return netaddr::ipv4_address(10, 0, 0, static_cast<std::uint8_t>(i % 4)); };
  std::vector<std::list<std::unique_ptr<Hold>>> held(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto& mine = held[t];
      for (int i = 0; i < 5000; ++i) {
        if (auto hold = connect(caps, client(i + t))) mine.push_back(std::move(hold));
        if (mine.size() > 2 || (i % 2 && !mine.empty())) mine.pop_front();
      }
    });
  for (auto& t : threads) t.join();
  std::size_t left = 0;
  for (const auto& mine : held) left += mine.size();
  EXPECT_EQ(caps.connections(), left);
  // Four clients of three connections each could hold 12: the total cap stops them at 8.
  std::list<std::unique_ptr<Hold>> more;
  for (int i = 0; i < 16; ++i)
    if (auto hold = connect(caps, client(i))) more.push_back(std::move(hold));
  EXPECT_EQ(left + more.size(), total);
  held.clear();
  more.clear();
  EXPECT_EQ(caps.connections(), 0u);
  EXPECT_EQ(caps.clients(), 0u);
}

}  // namespace
}  // namespace http::limits
