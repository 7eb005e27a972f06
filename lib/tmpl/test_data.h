// Test data: one value of every kind, shaped like a page's data (for the tests only).
#pragma once

#include <string_view>
#include <vector>

#include "lib/tmpl/value.h"

namespace tmpl {

// `root` is built from the other members, so they have to live as long as it does. Deleting the
// copy constructor also suppresses the implicit move, which keeps an instance where it was built.
struct TestData {
  static constexpr std::string_view sub_fields[] = {"Inner"};
  // Names pair with values by position: the constructor must push exactly one value per name, in
  // this order.
  static constexpr std::string_view page_fields[] = {
      "IP",   "IPVersion", "ASN", "Int", "Latitude", "Longitude", "Zero",      "Tiny",    "Big", "Six", "Huge",
      "Name", "Empty",     "Yes", "No",  "List",     "Nums",      "EmptyList", "Headers", "Nil", "Sub"};
  StructType sub_type{"main.Sub", sub_fields};
  StructType page_type{"main.Page", page_fields};

  std::vector<Value> accept{Value::text("text/html"), Value::text("*/*")};
  // A member rather than a constructor local, because `root` is given a view of it.
  std::vector<Value::Entry> headers;
  Value root;

  TestData() {
    headers.push_back({Value::text("Accept"), Value::list_view(accept)});
    headers.push_back({Value::text("X-Empty"), Value::list({})});
    std::vector<Value> f;
    f.push_back(Value::text_view("203.0.113.7"));
    // The casts pick different integer widths and signedness, so templates can compare mixed
    // kinds, such as .Int with .ASN.
    f.emplace_back(static_cast<std::uint8_t>(4));
    f.emplace_back(static_cast<std::uint64_t>(64496));
    f.emplace_back(static_cast<std::int64_t>(-42));
    f.emplace_back(40.4165);
    f.emplace_back(-3.7);
    f.emplace_back(0.0);
    f.emplace_back(0.00005);
    f.emplace_back(1234567.0);
    f.emplace_back(123456.0);
    f.emplace_back(1e21);
    f.push_back(Value::text("<b>\"Tom\" & 'Jerry'</b>"));
    f.push_back(Value::text(""));
    f.emplace_back(true);
    f.emplace_back(false);
    f.push_back(Value::list({Value::text("a"), Value::text("b"), Value::text("c")}));
    f.push_back(Value::list({Value(1), Value(2), Value(3)}));
    f.push_back(Value::list({}));
    f.push_back(Value::map_view(headers));
    // A default Value is the nil case, printed as "<no value>".
    f.emplace_back();
    f.push_back(Value::structure(sub_type, {Value::text("in")}));
    root = Value::structure(page_type, std::move(f));
  }
  TestData(const TestData&) = delete;
};

}  // namespace tmpl
