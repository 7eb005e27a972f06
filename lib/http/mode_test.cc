#include "lib/http/mode.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

TEST(Mode, AcceptsTheThreeModesAndNamesTheOthers) {
  EXPECT_EQ(http::parse_mode("").value(), http::Mode::debug);
  EXPECT_EQ(http::parse_mode("debug").value(), http::Mode::debug);
  EXPECT_EQ(http::parse_mode("release").value(), http::Mode::release);
  EXPECT_EQ(http::parse_mode("test").value(), http::Mode::test);
  for (const char* bad : {"verbose", "Release", " test"}) {
    const auto got = http::parse_mode(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message, "korvel mode unknown: " + std::string(bad) + " (available mode: debug release test)");
    EXPECT_EQ(got.error().code, std::errc::invalid_argument);
  }
}

TEST(Mode, ReadsTheEnvironment) {
  ::unsetenv("KORVEL_MODE");
  EXPECT_EQ(http::mode_from_environment().value(), http::Mode::debug);
  ::setenv("KORVEL_MODE", "test", 1);
  EXPECT_EQ(http::mode_from_environment().value(), http::Mode::test);
  ::setenv("KORVEL_MODE", "verbose", 1);
  EXPECT_FALSE(http::mode_from_environment());
  ::unsetenv("KORVEL_MODE");
}

}  // namespace
