#include "lib/base/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "lib/base/ascii.h"

namespace {

TEST(ErrnoText, LowersTheFirstLetterButNotAnAcronym) {
  EXPECT_EQ(base::errno_text(ENOENT), "no such file or directory");
  EXPECT_EQ(base::errno_text(EADDRINUSE), "address already in use");
  EXPECT_EQ(base::errno_text(EDOTDOT), "RFS specific error");
  EXPECT_EQ(base::errno_text(0), "");
}

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(base::iequals("Content-Length", "content-length"));
  EXPECT_FALSE(base::iequals("Date", "Dat"));
  EXPECT_FALSE(base::iequals("[", "{"));  // 0x5B and 0x7B differ by the case bit only
  EXPECT_FALSE(base::iequals("\xC0", "\xE0"));
  EXPECT_EQ(base::ascii_lower('Z'), 'z');
  EXPECT_EQ(base::ascii_lower('@'), '@');
  EXPECT_TRUE(base::is_ascii_whitespace('\f'));
  EXPECT_FALSE(base::is_ascii_whitespace('\v'));
}

}  // namespace
