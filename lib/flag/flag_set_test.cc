#include "lib/flag/flag_set.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

struct Values {
  std::string bind, x;
  bool version = false;
  std::vector<std::string_view> positional;
  bool operator==(const Values&) const = default;
};

void PrintTo(const Values& v, std::ostream* os) {
  *os << "{bind=" << v.bind << " x=" << v.x << " version=" << v.version << " positional=[";
  for (auto p : v.positional) *os << p << ",";
  *os << "]}";
}

struct Case {
  std::vector<std::string_view> args;
  std::string want_error;  // empty: parse succeeds
  Values want;
  bool want_help = false;
};

const Values defaults{":8080", "", false, {}};

Values with(std::string bind, std::string x, bool version, std::vector<std::string_view> positional = {}) {
  return Values{std::move(bind), std::move(x), version, std::move(positional)};
}

TEST(FlagSet, ParsesArgumentSyntax) {
  const Case cases[] = {
      {{}, "", defaults},
      {{"-bind", ":9090"}, "", with(":9090", "", false)},
      {{"--bind", ":9090"}, "", with(":9090", "", false)},
      {{"-bind=:9090"}, "", with(":9090", "", false)},
      {{"--bind=:9090"}, "", with(":9090", "", false)},
      {{"-bind="}, "", with("", "", false)},
      {{"-bind=a=b"}, "", with("a=b", "", false)},
      {{"-x", "-bind"}, "", with(":8080", "-bind", false)},  // a text flag takes the next argument as it is
      {{"-x", "--"}, "", with(":8080", "--", false)},
      {{"-x", "1", "--x=2"}, "", with(":8080", "2", false)},  // last value wins
      {{"-version"}, "", with(":8080", "", true)},
      {{"-version", "false"}, "", with(":8080", "", true, {"false"})},
      {{"-version", "-version=false"}, "", defaults},
      {{"x", "-bind", "a"}, "", with(":8080", "", false, {"x", "-bind", "a"})},
      {{"-", "-bind", "a"}, "", with(":8080", "", false, {"-", "-bind", "a"})},
      {{"--", "-bind", "a"}, "", with(":8080", "", false, {"-bind", "a"})},
      {{"-bind", "a", "--", "--"}, "", with("a", "", false, {"--"})},
      {{"-h"}, "", defaults, true},
      {{"-help"}, "", defaults, true},
      {{"--h"}, "", defaults, true},
      {{"--help=1"}, "", defaults, true},
      {{"-h", "-nope"}, "", defaults, true},
      {{"---bind"}, "bad flag syntax: ---bind", defaults},
      {{"-=x"}, "bad flag syntax: -=x", defaults},
      {{"--=x"}, "bad flag syntax: --=x", defaults},
      {{"-Bind", ":9090"}, "flag provided but not defined: -Bind", defaults},
      {{"--y=1"}, "flag provided but not defined: -y", defaults},
      {{"-nope", "-h"}, "flag provided but not defined: -nope", defaults},
      {{"-bind"}, "flag needs an argument: -bind", defaults},
      {{"-version=yes"}, R"(invalid boolean value "yes" for -version: parse error)", defaults},
      {{"-version="}, R"(invalid boolean value "" for -version: parse error)", defaults},
      {{"-version=\"\n"}, R"(invalid boolean value "\"\n" for -version: parse error)", defaults},
      // Parsing stops at the first failure; values set before it stay set.
      {{"-x", "a", "-nope", "-bind", "b"}, "flag provided but not defined: -nope", with(":8080", "a", false)},
  };
  for (const auto& c : cases) {
    Values got;
    flag::FlagSet set("prog");
    set.string_var(&got.bind, "bind", ":8080", "where");
    set.string_var(&got.x, "x", "", "x");
    set.bool_var(&got.version, "version", false, "v");
    const std::string where = ::testing::PrintToString(c.args);
    auto r = set.parse(c.args);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r) << where;
      EXPECT_EQ(r.error().message, c.want_error) << where;
      EXPECT_EQ(r.error().code, std::errc::invalid_argument) << where;
    } else {
      ASSERT_TRUE(r) << where << ": " << r.error().message;
      EXPECT_EQ(*r == flag::Parsed::help_requested, c.want_help) << where;
      got.positional = set.args();
    }
    EXPECT_EQ(got, c.want) << where;
  }
}

TEST(FlagSet, BooleanValues) {
  const struct {
    std::string_view value;
    std::optional<bool> want;
  } cases[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
      {"tRUE", {}}, {"yes", {}},  {"2", {}},    {" true", {}},    {"falsE", {}},
  };
  for (const auto& c : cases) {
    bool got = !c.want.value_or(false);  // start opposite to the wanted value
    flag::FlagSet set("prog");
    set.bool_var(&got, "b", got, "");
    const std::string arg = "-b=" + std::string(c.value);
    const std::string_view args[] = {arg};
    auto r = set.parse(args);
    EXPECT_EQ(r.has_value(), c.want.has_value()) << arg;
    if (c.want) {
      EXPECT_EQ(got, *c.want) << arg;
    }
  }
}

// Every occurrence is kept, in order, whichever syntax gave it; the usage text shows
// the list flag as Go shows a flag.Func.
TEST(FlagSet, ListFlagKeepsEveryValue) {
  std::vector<std::string> fields{"left over"};
  std::string bind;
  flag::FlagSet set("p");
  set.list_var(&fields, "field", "Added field, repeatable");
  set.string_var(&bind, "bind", ":8080", "Listening address");
  EXPECT_TRUE(fields.empty());
  const std::vector<std::string_view> args{"-field", "A: 1", "-bind", ":1", "--field=B: 2", "-field", "", "rest"};
  ASSERT_TRUE(set.parse(args));
  EXPECT_EQ(fields, (std::vector<std::string>{"A: 1", "B: 2", ""}));
  EXPECT_EQ(set.args(), (std::vector<std::string_view>{"rest"}));
  const std::vector<std::string_view> missing{"-field"};
  EXPECT_EQ(set.parse(missing).error().message, "flag needs an argument: -field");
  EXPECT_EQ(set.usage(),
            "Usage of p:\n"
            "  -bind string\n    \tListening address (default \":8080\")\n"
            "  -field value\n    \tAdded field, repeatable\n");
}

TEST(FlagSet, UsageText) {
  std::string a, b, multi, quoted;
  bool v = false, on = true;
  flag::FlagSet set("./prog x");
  set.string_var(&b, "bind", ":8080", "Listening address");
  set.bool_var(&v, "v", false, "Short boolean");
  set.bool_var(&on, "on", true, "Long boolean");
  set.string_var(&multi, "multi", "", "First line\nsecond line");
  set.string_var(&quoted, "q", "a\"b\n", "Quoted default");
  set.string_var(&a, "Z", "", "Upper case sorts first");
  EXPECT_EQ(set.usage(),
            "Usage of ./prog x:\n"
            "  -Z string\n    \tUpper case sorts first\n"
            "  -bind string\n    \tListening address (default \":8080\")\n"
            "  -multi string\n    \tFirst line\n    \tsecond line\n"
            "  -on\n    \tLong boolean (default true)\n"
            "  -q string\n    \tQuoted default (default \"a\\\"b\\n\")\n"
            "  -v\tShort boolean\n");
  EXPECT_EQ(flag::FlagSet("p").usage(), "Usage of p:\n");
}

}  // namespace
