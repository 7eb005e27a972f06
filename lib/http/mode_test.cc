#include "lib/http/mode.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The texts of a program of the test's own.
const http::ProductTexts texts{"demo", "DEMO_MODE", "[DEMO-debug] "};

TEST(Mode, AcceptsTheThreeModesAndNamesTheOthers) {
  EXPECT_EQ(http::parse_mode("", texts).value(), http::Mode::debug);
  EXPECT_EQ(http::parse_mode("debug", texts).value(), http::Mode::debug);
  EXPECT_EQ(http::parse_mode("release", texts).value(), http::Mode::release);
  EXPECT_EQ(http::parse_mode("test", texts).value(), http::Mode::test);
  for (const char* bad : {"verbose", "Release", " test"}) {
    const auto got = http::parse_mode(bad, texts);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message, "demo mode unknown: " + std::string(bad) + " (available mode: debug release test)");
    EXPECT_EQ(got.error().code, std::errc::invalid_argument);
  }
}

TEST(Mode, ReadsTheEnvironment) {
  ::unsetenv("DEMO_MODE");
  EXPECT_EQ(http::mode_from_environment(texts).value(), http::Mode::debug);
  ::setenv("DEMO_MODE", "test", 1);
  EXPECT_EQ(http::mode_from_environment(texts).value(), http::Mode::test);
  ::setenv("DEMO_MODE", "verbose", 1);
  EXPECT_FALSE(http::mode_from_environment(texts));
  ::unsetenv("DEMO_MODE");
}

}  // namespace
