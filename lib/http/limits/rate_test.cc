#include "lib/http/limits/rate.h"

#include <gtest/gtest.h>

namespace {

using http::limits::Bucket;
using http::limits::parse_rate;
using http::limits::Rate;

constexpr std::uint64_t ms = 1'000'000;

TEST(Rate, Parses) {
  EXPECT_EQ(parse_rate("20/s"), (Rate{20, 1}));
  EXPECT_EQ(parse_rate("600/m"), (Rate{600, 60}));
  EXPECT_EQ(parse_rate("1/h"), (Rate{1, 3600}));
  EXPECT_EQ(parse_rate("1000000000/s"), (Rate{1'000'000'000, 1}));
  for (const char* bad : {"", "20", "/s", "0/s", "20/", "20/d", "20/sec", "-1/s", "+1/s", " 1/s", "1/s ", "1.5/s",
                          "1000000001/s", "99999999999/s", "20/S"})
    EXPECT_FALSE(parse_rate(bad)) << bad;
}

// A fake clock: the bucket is asked at chosen instants.
TEST(Bucket, AdmitsTheBurstThenOnePerInterval) {
  const Bucket b(Rate{10, 1}, 3);  // one token every 100 ms, three at most
  ASSERT_EQ(b.interval_ns(), 100 * ms);
  std::uint64_t tat = 0;
  const std::uint64_t t0 = 5'000 * ms;
  for (std::uint64_t want_available : {2, 1, 0}) {
    auto d = b.admit(tat, t0);
    ASSERT_TRUE(d.admitted);
    EXPECT_EQ(d.available, want_available);
    tat = d.tat;
  }
  auto refused = b.admit(tat, t0);
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(refused.retry_after_ns, 100 * ms);
  EXPECT_EQ(refused.tat, tat);  // a refusal takes nothing
  EXPECT_FALSE(b.admit(tat, t0 + 100 * ms - 1).admitted);
  auto again = b.admit(tat, t0 + 100 * ms);
  EXPECT_TRUE(again.admitted);
  EXPECT_EQ(again.available, 0u);
  // Idle for a long time: the bucket is full again, never fuller.
  auto later = b.admit(again.tat, t0 + 3'600'000 * ms);
  EXPECT_TRUE(later.admitted);
  EXPECT_EQ(later.available, 2u);
}

// Over a long run a client asking at twice the rate gets the rate, plus the burst.
TEST(Bucket, HoldsASteadyClientToTheRate) {
  for (std::uint64_t burst : {1, 5, 60}) {
    const Bucket b(Rate{60, 60}, burst);  // one a second
    std::uint64_t tat = 0, admitted = 0;
    for (std::uint64_t i = 0; i < 2000; ++i) {  // every 500 ms for 1000 s
      auto d = b.admit(tat, 1'000'000 * ms + i * 500 * ms);
      admitted += d.admitted;
      tat = d.tat;
    }
    EXPECT_EQ(admitted, 1000 + burst - 1) << burst;  // the last burst's tokens are still unused
  }
}

TEST(Bucket, RoundsTheIntervalUpAndRetryAfterToWholeSeconds) {
  EXPECT_EQ(Bucket(Rate{3, 1}, 1).interval_ns(), 333'333'334u);
  EXPECT_EQ(Bucket(Rate{1'000'000'000, 1}, 1).interval_ns(), 1u);
  EXPECT_EQ(http::limits::whole_seconds(1), 1u);
  EXPECT_EQ(http::limits::whole_seconds(1'000'000'000), 1u);
  EXPECT_EQ(http::limits::whole_seconds(1'000'000'001), 2u);
  EXPECT_EQ(http::limits::whole_seconds(0), 0u);
}

}  // namespace
