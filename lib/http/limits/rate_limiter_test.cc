#include "lib/http/limits/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using http::limits::Rate;
using http::limits::RateLimiter;
using http::limits::RateLimitSettings;

netaddr::Address ip(std::string_view text) { return *netaddr::parse_address(text); }

constexpr std::uint64_t now = 1'000'000'000'000;

// Every worker's requests of one client count against its one bucket: threads asking
// at one instant get exactly the burst between them, whatever their number.
TEST(RateLimiter, LosesNoCountAcrossThreads) {
  for (int threads : {1, 2, 8}) {
    RateLimiter limiter(RateLimitSettings{Rate{1, 3600}, 1000, 4096, 64, {}}, 42);
    std::atomic<int> admitted{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (int i = 0; i < 4000 / threads; ++i)
          if (limiter.admit(ip("198.51.100.7"), now).admitted) ++admitted;
      });
    for (auto& t : pool) t.join();
    EXPECT_EQ(admitted, 1000) << threads;
    EXPECT_EQ(limiter.refused(), 3000u) << threads;
    EXPECT_EQ(limiter.clients(), 1u);
  }
}

TEST(RateLimiter, CountsIPv6ClientsByTheirPrefix) {
  struct Case {
    int prefix;
    const char *a, *b;
    bool shared;
  };
  const Case cases[] = {
      {64, "2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {64, "2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {48, "2001:db8:1:2::1", "2001:db8:1:ffff::1", true},
      {48, "2001:db8:1::1", "2001:db8:2::1", false},
      {128, "2001:db8::1", "2001:db8::2", false},
      {96, "2001:db8::1:0:1", "2001:db8::1:0:2", true},
      {96, "2001:db8::1:0:1", "2001:db8::2:0:1", false},
      {64, "192.0.2.1", "192.0.2.2", false},  // IPv4 clients by their address
      {64, "192.0.2.1", "::ffff:192.0.2.1", true},
      {64, "192.0.2.1", "::", false},
  };
  for (const Case& c : cases) {
    RateLimiter limiter(RateLimitSettings{Rate{1, 3600}, 1, 64, c.prefix, {}}, 7);
    EXPECT_TRUE(limiter.admit(ip(c.a), now).admitted);
    EXPECT_EQ(limiter.admit(ip(c.b), now).admitted, !c.shared) << c.a << " " << c.b << " /" << c.prefix;
  }
}

TEST(RateLimiter, ExemptClientsAndRefusalFigures) {
  RateLimiter limiter(
      RateLimitSettings{
          Rate{2, 1}, 2, 64, 64, {*netaddr::parse_prefix("10.0.0.0/8"), *netaddr::parse_prefix("2001:db8::/32")}},
      1);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(limiter.admit(ip("10.1.2.3"), now).admitted);
    ASSERT_TRUE(limiter.admit(ip("2001:db8:5::1"), now).admitted);
  }
  EXPECT_EQ(limiter.clients(), 0u);  // an exempt client takes no entry
  auto first = limiter.admit(ip("192.0.2.9"), now);
  EXPECT_TRUE(first.admitted);
  EXPECT_EQ(first.available, 1u);
  EXPECT_TRUE(limiter.admit(ip("192.0.2.9"), now).admitted);
  auto refused = limiter.admit(ip("192.0.2.9"), now + 100'000'000);
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(refused.retry_after_ns, 400'000'000u);  // the next token: 500 ms after the second
  EXPECT_EQ(limiter.refused(), 1u);
}

// 100,000 clients through a table of 1,000: it never holds more, in at most 32 bytes
// an entry (and the stripes' own few bytes).
TEST(RateLimiter, HoldsTheTableToItsSize) {
  RateLimiter limiter(RateLimitSettings{Rate{10, 1}, 10, 1000, 64, {}}, 3);
  for (std::uint32_t i = 0; i < 100'000; ++i) {
    netaddr::Address a = netaddr::ipv4_address(static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                                               static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
    ASSERT_TRUE(limiter.admit(a, now + i).admitted);
  }
  EXPECT_LE(limiter.clients(), 1000u);
  EXPECT_GE(limiter.clients(), 1000u - 64);  // each stripe full
  EXPECT_LE(limiter.table_bytes(), 1000u * 32 + 64 * 128);
}

}  // namespace
