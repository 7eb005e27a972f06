#include "lib/tmpl/value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "lib/tmpl/format.h"
#include "lib/tmpl/template.h"

namespace tmpl {
namespace {

TEST(Value, OwnedValuesCopyDeeplyAndBorrowedOnesAlias) {
  std::string storage = "abc";
  Value borrowed = Value::text_view(storage);
  Value owned = Value::text(storage);
  Value list = Value::list({owned, borrowed, Value(std::uint64_t{18446744073709551615u})});
  Value copy = list;  // deep: the copy outlives the original
  list = Value();
  storage[0] = 'X';
  ASSERT_EQ(copy.kind(), Value::Kind::list);
  EXPECT_EQ(copy.as_list()[0].as_text(), "abc");  // owned: copied
  EXPECT_EQ(copy.as_list()[1].as_text(), "Xbc");  // borrowed: still the caller's bytes
  EXPECT_EQ(copy.as_list()[2].as_uint(), 18446744073709551615u);
  Value moved = std::move(copy);
  EXPECT_TRUE(copy.is_nil());
  EXPECT_EQ(moved.as_list().size(), 3u);
}

TEST(Value, MapsRangeInKeyOrderWhetherOrNotTheCallerSortedThem) {
  std::vector<Value::Entry> unsorted;
  for (const char* k : {"b", "a", "B", "c"})
    unsorted.push_back({Value::text_view(k), Value::text(std::string(k) + "!")});
  Value view = Value::map_view(unsorted);
  EXPECT_FALSE(view.map_sorted());
  ASSERT_NE(view.find("c"), nullptr);
  EXPECT_EQ(view.find("c")->as_text(), "c!");
  EXPECT_EQ(view.find("z"), nullptr);
  Value owned = Value::map(unsorted);
  EXPECT_TRUE(owned.map_sorted());
  auto t =
      Template::parse("t", "{{range $k, $v := .}}{{$k}}{{$v}} {{end}}{{.a}}{{index . \"B\"}}", Template::Mode::text);
  ASSERT_TRUE(t);
  for (const Value* m : {&view, &owned}) {
    std::string out;
    ASSERT_TRUE(t->execute("t", *m, out));
    EXPECT_EQ(out, "BB! aa! bb! cc! a!B!");
  }
}

// A borrowed map is ranged in its own order only when its keys strictly ascend by
// bytes (unsigned), first bytes equal or not.
TEST(Value, BorrowedMapsAreSortedOnlyWhenTheirKeysStrictlyAscend) {
  const struct {
    std::vector<std::string_view> keys;
    bool sorted;
  } cases[] = {
      {{"a", "b", "c"}, true},
      {{"b", "a"}, false},
      {{"ab", "ac"}, true},
      {{"ac", "ab"}, false},
      {{"a", "a"}, false},
      {{"", "a"}, true},
      {{"a", ""}, false},
      {{"a", "ab"}, true},
      {{"ab", "a"}, false},
      {{"z", "\xc3\xa9"}, true},
      {{"\xc3\xa9", "z"}, false},
      {{"Accept", "Host", "User-Agent"}, true},
      {{"a", "c", "b"}, false},
      {{}, true},
      {{"x"}, true},
  };
  for (const auto& c : cases) {
    std::vector<Value::Entry> entries;
    for (std::string_view k : c.keys) entries.push_back({Value::text_view(k), Value(1)});
    EXPECT_EQ(Value::map_view(entries).map_sorted(), c.sorted) << ::testing::PrintToString(c.keys);
  }
}

TEST(Value, StructFieldsByNameAndMissingFieldsAsErrors) {
  static constexpr std::string_view names[] = {"Name", "Port"};
  StructType type{"main.Rec", names};
  Value fields[] = {Value::text_view("x"), Value(std::uint8_t{80})};
  Value rec = Value::structure_view(type, fields);
  ASSERT_NE(rec.field("Port"), nullptr);
  EXPECT_EQ(rec.field("Port")->as_uint(), 80u);
  EXPECT_EQ(rec.field("port"), nullptr);
  auto t = Template::parse("t", "{{.Name}}:{{.Port}} {{.Nope}}");
  ASSERT_TRUE(t);
  std::string out;
  auto r = t->execute("t", rec, out);
  EXPECT_EQ(out, "x:80 ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "template: t:1:22: executing \"t\" at <.Nope>: can't evaluate field Nope in type main.Rec");
}

// A template run over data of several shapes finds each field by its name every time,
// whatever the run before it found where: its output and errors are those of a fresh
// parse run once, when the fields stand at other positions, a field is missing, a map
// or nil stands in for the struct, and for owned data as well as borrowed.
TEST(Value, FieldsAreFoundByNameWhateverShapeTheRunBeforeHad) {
  static constexpr std::string_view ab[] = {"Name", "Port", "Inner"};
  static constexpr std::string_view ba[] = {"Inner", "Port", "Name"};
  static constexpr std::string_view only_name[] = {"Name"};
  const StructType first{"main.A", ab}, second{"main.B", ba}, short_type{"main.C", only_name};
  const Value inner_a[] = {Value::text_view("in-a"), Value(1), Value()};
  const Value inner_b[] = {Value(), Value(2), Value::text_view("in-b")};
  const Value a[] = {Value::text_view("a"), Value(std::uint8_t{80}), Value::structure_view(first, inner_a)};
  const Value b[] = {Value::structure_view(second, inner_b), Value(std::uint8_t{81}), Value::text_view("b")};
  const Value c[] = {Value::text_view("c")};
  std::vector<Value::Entry> entries;
  entries.push_back({Value::text("Name"), Value::text("m")});
  entries.push_back({Value::text("Port"), Value(82)});
  const Value runs[] = {
      Value::structure_view(first, a),
      Value::structure_view(second, b),
      Value::structure_view(short_type, c),
      Value::map(entries),
      Value(),
      Value::structure(first, {Value::text("o"), Value(std::uint8_t{83}), Value::structure_view(second, inner_b)}),
  };
  const char* text =
      "{{.Name}} {{.Port}} {{.Inner.Name}}|{{with $r := .}}{{$r.Name}} {{$.Port}}{{end}}|{{.Name | html}}";
  for (auto mode : {Template::Mode::text, Template::Mode::html}) {
    auto shared = Template::parse("t", text, mode);
    ASSERT_TRUE(shared);
    for (int round = 0; round < 2; ++round) {
      for (const Value& data : runs) {
        auto fresh = Template::parse("t", text, mode);
        ASSERT_TRUE(fresh);
        std::string want, got;
        auto want_r = fresh->execute("t", data, want);
        auto got_r = shared->execute("t", data, got);
        EXPECT_EQ(got, want);
        EXPECT_EQ(got_r ? "" : got_r.error().message, want_r ? "" : want_r.error().message);
      }
    }
    std::string out;
    ASSERT_TRUE(shared->execute("t", runs[1], out));
    EXPECT_EQ(out, "b 81 in-b|b 81|b");
  }
}

// A hint names the index to try first, and the name there is compared a few bytes at
// a time: names of every length that differ from the one looked up in a single byte
// anywhere (the first, the last, those the word reads overlap) are no match there.
TEST(Value, HintedFieldsMatchOnlyTheirOwnNameAtEveryLength) {
  for (std::size_t n = 1; n <= 20; ++n) {
    std::string name;
    for (std::size_t i = 0; i < n; ++i) name += static_cast<char>('A' + i);
    const std::string_view own[] = {name};
    const StructType exact{"main.E", own};
    for (std::size_t k = 0; k < n; ++k) {
      std::string other = name;
      other[k] = static_cast<char>(other[k] ^ 0x20);
      const std::string_view fields[] = {other, name};
      const StructType twin{"main.T", fields};
      std::atomic<std::uint8_t> hint{1};  // index 0: `other`
      EXPECT_EQ(twin.find(name, hint), 1) << name << " against " << other;
      hint.store(1);
      EXPECT_EQ(twin.find(other, hint), 0) << other;
      hint.store(1);
      EXPECT_EQ(exact.find(std::string(other), hint), -1) << other << " against " << name;
      EXPECT_EQ(exact.find(std::string(name), hint), 0) << name;
    }
  }
}

// Numbers with few decimals (a page's coordinates) take a short cut to their shortest
// digits; it must agree with the general search, at the edges of its range too, and for
// the neighbours of each value, whose digits are long.
TEST(Value, ShortestDigitsOfFewDecimalsAgreeWithTheGeneralSearch) {
  std::vector<double> values = {
      0.1,    0.5, 37.751, -122.4194,   1e-8,   1.5e-8, 12345678.12345678,  0.30000000000000004,
      8.99e7, 9e7, 9.1e7,  1e21,        5e-324, -0.0,   4503599627370496.5, 2.5,
      0.001,  100, -51.5,  89.99999999, 1e-9,   120.0};
  std::mt19937_64 rng(7);
  static constexpr double pow10[] = {1, 10, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  for (int i = 0; i < 20000; ++i) {
    const double v = static_cast<double>(rng() % 2000000000) / pow10[i % 10] * (i % 3 == 0 ? -1 : 1);
    values.push_back(v);
    values.push_back(std::nextafter(v, 1e300));
    values.push_back(std::nextafter(v, -1e300));
  }
  for (double v : values) {
    for (auto [verb, form] :
         {std::pair{'f', std::chars_format::fixed}, std::pair{'e', std::chars_format::scientific}}) {
      char want[400];
      const auto end = std::to_chars(want, want + sizeof want, v, form).ptr;
      std::string got;
      append_float(got, v, verb, -1);
      ASSERT_EQ(got, std::string_view(want, static_cast<std::size_t>(end - want))) << verb << " of " << v;
    }
  }
}

}  // namespace
}  // namespace tmpl
