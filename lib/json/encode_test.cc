#include "lib/json/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct StringCase {
  std::string_view in, want;
};

// The text as append_string writes it, checked against write_string's bytes and its
// bound.
std::string encoded(std::string_view text) {
  std::string out = "x";  // appends, never replaces
  json::append_string(out, text);
  std::string room(json::max_string_size(text.size()) + 1, '#');
  const char* end = json::write_string(room.data(), text);
  EXPECT_LE(end - room.data(), static_cast<std::ptrdiff_t>(room.size() - 1)) << text;
  EXPECT_EQ(std::string_view(room.data(), static_cast<std::size_t>(end - room.data())), out.substr(1)) << text;
  EXPECT_EQ(room.back(), '#') << text;
  return out.substr(1);
}

TEST(AppendString, EscapesEveryClass) {
  const StringCase cases[] = {
      {"", R"("")"},
      {std::string_view(), R"("")"},  // a view without a pointer
      {"plain text, 100% / ok", R"("plain text, 100% / ok")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\x00\x01\x08\x0c\x0b\x1b\x1f", 7), R"("\u0000\u0001\u0008\u000c\u000b\u001b\u001f")"},
      {"<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"Example & Co", R"("Example \u0026 Co")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // the neighbours of U+2028/9 stay
      {"M\xc3\xbcnchen \xe2\x82\xac \xf0\x9f\x98\x80", "\"M\xc3\xbcnchen \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a well-formed U+FFFD is written as it is
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.in), c.want) << c.in;
}

TEST(AppendString, ReplacesEachByteOfInvalidUtf8) {
  const StringCase cases[] = {
      {"\x80", R"("\ufffd")"},  // stray continuation byte
      {"a\xff"
       "b",
       R"("a\ufffdb")"},          // never valid
      {"\xc3", R"("\ufffd")"},    // truncated at the end
      {"\xc3(", R"("\ufffd(")"},  // bad continuation
      {"\xe2\x82"
       "a",
       R"("\ufffd\ufffda")"},                                           // truncated, decoding resumes
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                                // overlong "/"
      {"\xc1\xbf", R"("\ufffd\ufffd")"},                                // overlong
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},                      // overlong, three bytes
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},            // overlong, four bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},                      // surrogate U+D800
      {"\xed\xbf\xbf", R"("\ufffd\ufffd\ufffd")"},                      // surrogate U+DFFF
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},                             // U+D7FF is valid
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},                     // U+10FFFF is valid
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},            // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},  // five-byte form
      {"\xe2\x80\xa8\xe2\x80", R"("\u2028\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(AppendUint, Decimal) {
  std::string out;
  json::append_uint(out, 0);
  out += ' ';
  json::append_uint(out, 64500);
  out += ' ';
  json::append_uint(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "0 64500 18446744073709551615");
}

TEST(AppendDouble, ShortestDigitsInGoNotation) {
  const struct {
    double in;
    std::string_view want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {40, "40"},
      {52.5, "52.5"},
      {13.4, "13.4"},
      {-122.4194, "-122.4194"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {9007199254740993.0, "9007199254740992"},
      {0.000001, "0.000001"},
      {0.0000012, "0.0000012"},
      {-0.000001, "-0.000001"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},  // just below the plain range
      {1e-7, "1e-7"},
      {0.0000001, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {1.2e-100, "1.2e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},  // just below the exponent range
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.25e22, "1.25e+22"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::lowest(), "-1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    EXPECT_TRUE(json::append_double(out, c.in)) << c.want;
    EXPECT_EQ(out.substr(1), c.want);
  }
}

TEST(AppendDouble, RefusesNonFiniteValues) {
  for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    std::string out = "x";
    EXPECT_FALSE(json::append_double(out, v)) << v;
    EXPECT_EQ(out, "x");
  }
}

}  // namespace
