#include "lib/dns/host_name_cache.h"

#include <gtest/gtest.h>

namespace dns {
namespace {

using Clock = HostNameCache::Clock;
using std::chrono::seconds;

netaddr::Address v4(std::uint8_t last) { return netaddr::ipv4_address(192, 0, 2, last); }

TEST(HostNameCache, AnswersUntilItsExpiryThenForgets) {
  HostNameCache cache(4);
  const Clock::time_point t0{};
  cache.keep(v4(1), {"a.example", true}, t0 + seconds(10));
  cache.keep(v4(2), {}, t0 + seconds(5));  // a negative answer is kept too
  ASSERT_NE(cache.find(v4(1), t0 + seconds(9)), nullptr);
  EXPECT_EQ(*cache.find(v4(1), t0 + seconds(9)), (HostName{"a.example", true}));
  ASSERT_NE(cache.find(v4(2), t0 + seconds(4)), nullptr);
  EXPECT_EQ(*cache.find(v4(2), t0 + seconds(4)), HostName{});
  EXPECT_EQ(cache.find(v4(2), t0 + seconds(5)), nullptr);
  EXPECT_EQ(cache.size(), 1u);  // the expired entry is gone, not only hidden
  EXPECT_EQ(cache.find(v4(3), t0), nullptr);
  // The same address in its IPv6 form is another key.
  EXPECT_EQ(cache.find(*netaddr::parse_address("2001:db8::1"), t0), nullptr);
}

TEST(HostNameCache, ForgetsTheLeastRecentlyUsedBeyondItsCapacity) {
  HostNameCache cache(3);
  const Clock::time_point t0{}, later = t0 + seconds(60);
  for (std::uint8_t i = 1; i <= 3; ++i) cache.keep(v4(i), {"h" + std::to_string(i), false}, later);
  ASSERT_NE(cache.find(v4(1), t0), nullptr);  // 1 is now the most recently used: 2 goes first
  cache.keep(v4(4), {"h4", false}, later);
  EXPECT_EQ(cache.find(v4(2), t0), nullptr);
  cache.keep(v4(3), {"h3 again", true}, later);  // replacing refreshes: 1 goes next
  cache.keep(v4(5), {"h5", false}, later);
  EXPECT_EQ(cache.find(v4(1), t0), nullptr);
  EXPECT_EQ(cache.size(), 3u);
  for (std::uint8_t i : {3, 4, 5}) EXPECT_NE(cache.find(v4(i), t0), nullptr) << int{i};
  EXPECT_EQ(cache.find(v4(3), t0)->name, "h3 again");
}

TEST(HostNameCache, CapacityZeroKeepsNothing) {
  HostNameCache cache(0);
  cache.keep(v4(1), {"a.example", true}, Clock::time_point::max());
  EXPECT_EQ(cache.find(v4(1), Clock::time_point{}), nullptr);
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace dns
