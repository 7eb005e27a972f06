#include "lib/base/go_quote.h"

#include <gtest/gtest.h>

namespace {

TEST(GoQuote, EscapesLikeGoStrconvQuote) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {":8080", R"(":8080")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // printable runes stay
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                                  // a well-formed U+FFFD stays
      {"\xff", R"("\xff")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xc2\x85\xc2\xa0\xc2\xad", R"("\u0085\u00a0\u00ad")"},
      {"\xe2\x80\xa8\xe2\x80\x8b\xef\xbb\xbf", R"("\u2028\u200b\ufeff")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use, plane 15
  };
  for (const auto& c : cases) EXPECT_EQ(base::go_quoted(c.in), c.want) << c.in;
}

}  // namespace
