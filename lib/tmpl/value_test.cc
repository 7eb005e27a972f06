#include "lib/tmpl/value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace tmpl
