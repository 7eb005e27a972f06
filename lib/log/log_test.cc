/*
 * Checks the log's line layout through captured standard error, its time conversion under two set
 * time zones, and its exit status in a child process.
 */
#include "lib/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace {

TEST(Log, LineHasLocalDateTimeAndOneNewline) {
  const struct {
    std::string message, want_tail;
  } cases[] = {
      {"Closing dbs...", " Closing dbs...\n"},
      {"Database a.mmdb has been loaded\n", " Database a.mmdb has been loaded\n"},
      {"", " \n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    logging::print(c.message);
    std::string out = testing::internal::GetCapturedStderr();
    // The stamp takes 19 characters, so the tail begins with the separating space.
    EXPECT_TRUE(std::regex_match(out.substr(0, 19), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"))) << out;
    EXPECT_EQ(out.substr(19), c.want_tail);
  }
}

TEST(Log, LocalDateTimeFollowsTheProcessTimeZone) {
  setenv("TZ", "Asia/Kolkata", 1);
  // localtime_r() need not reread TZ by itself.
  tzset();
  EXPECT_EQ(logging::local_date_time(0), "1970/01/01 05:30:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(logging::local_date_time(1709543107), "2024/03/04 09:05:07");
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  // fatal() never returns, so it runs in a child process.
  EXPECT_EXIT(logging::fatal("listen tcp :1: bind: permission denied"), testing::ExitedWithCode(1),
              "listen tcp :1: bind: permission denied");
}

}  // namespace
