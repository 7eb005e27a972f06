#include "lib/http/added_fields.h"

#include <gtest/gtest.h>

namespace {

TEST(AddedFields, ParsesOrNamesTheFault) {
  struct Case {
    std::string_view line, name, value, fault;  // fault: a part of the message; empty when it parses
  };
  const Case cases[] = {
      {"Cache-Control: no-store", "Cache-Control", "no-store", ""},
      {"vary:User-Agent", "vary", "User-Agent", ""},
      {"X-A: \t a\tb  \t", "X-A", "a\tb", ""},
      {"X-Empty:", "X-Empty", "", ""},
      {"Strict-Transport-Security: max-age=63072000; includeSubDomains", "Strict-Transport-Security",
       "max-age=63072000; includeSubDomains", ""},
      {"X-Obs: caf\xc3\xa9", "X-Obs", "caf\xc3\xa9", ""},
      {"Cache-Control no-store", "", "", "not a field"},
      {": x", "", "", "the name is not a field name"},
      {"X A: b", "", "", "the name is not a field name"},
      {"X-A : b", "", "", "the name is not a field name"},
      {"X-A: b\r\nX-Evil: c", "", "", "control byte"},
      {"X-A: b\nc", "", "", "control byte"},
      {std::string_view("X-A: b\0c", 8), "", "", "control byte"},
      {"X-A: b\x7f", "", "", "control byte"},
      {"content-length: 5", "", "", "the server writes content-length itself"},
      {"Connection: close", "", "", "writes Connection itself"},
      {"TE: trailers", "", "", "writes TE itself"},
      {"Content-Type: text/html", "", "", "writes Content-Type itself"},
  };
  for (const Case& c : cases) {
    const auto got = http::parse_added_field(c.line);
    if (c.fault.empty()) {
      ASSERT_TRUE(got) << c.line << ": " << got.error().message;
      EXPECT_EQ(got->name, c.name);
      EXPECT_EQ(got->value, c.value);
    } else {
      ASSERT_FALSE(got) << c.line;
      EXPECT_NE(got.error().message.find(c.fault), std::string::npos) << got.error().message;
      EXPECT_EQ(got.error().code, std::errc::invalid_argument);
    }
  }
}

}  // namespace
