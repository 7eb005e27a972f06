#include "lib/acme/renewal.h"

#include <gtest/gtest.h>

namespace acme {
namespace {

TEST(Renewal, StartsWhenAThirdOfTheLifeIsLeftLessTheJitter) {
  const std::int64_t day = 86400;
  EXPECT_EQ(renewal_time(0, 90 * day, 0), 60 * day);  // Let's Encrypt's 90 days: day 60
  EXPECT_EQ(renewal_time(0, 90 * day, 1), 60 * day - 90 * day / 20);
  EXPECT_EQ(renewal_time(1000, 1000 + 3 * 300, 0.5), 1000 + 600 - 22);
  EXPECT_EQ(renewal_time(500, 100, 0), 100);  // a life turned backwards: renew at once
}

TEST(Renewal, RetriesBackOffUpToTheLongestWait) {
  using std::chrono::seconds;
  const struct {
    int failures;
    long long want;
  } cases[] = {{1, 60}, {2, 120}, {3, 240}, {6, 1920}, {7, 3600}, {40, 3600}};
  for (const auto& c : cases) EXPECT_EQ(retry_wait(c.failures, seconds(60), seconds(3600)).count(), c.want);
}

}  // namespace
}  // namespace acme
