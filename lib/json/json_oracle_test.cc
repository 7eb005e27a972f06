// Differential test: strings and floats against Go's encoding/json, whose output
// rules the writer follows. Skipped where no `go` is found.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/go_oracle.h"
#include "lib/json/encode.h"

namespace {

using Value = std::variant<std::string, double>;

// Strings from pieces that exercise every escape class and every kind of malformed
// UTF-8; finite floats from random bit patterns, round decimals, whole numbers and the
// edges of the plain-notation range.
std::vector<Value> values() {
  const std::vector<std::string> pieces = {
      "a",
      "Z",
      " ",
      "\"",
      "\\",
      "/",
      "<",
      ">",
      "&",
      "\n",
      "\r",
      "\t",
      "\b",
      "\f",
      std::string(1, '\0'),
      "\x1b",
      "\x1f",
      "\x7f",
      "\x80",
      "\xbf",
      "\xc0\xaf",
      "\xc1\xbf",
      "\xc2",
      "\xc2\x80",
      "\xdf\xbf",
      "\xe0\x80\xaf",
      "\xe0\xa0\x80",
      "\xed\x9f\xbf",
      "\xed\xa0\x80",
      "\xed\xbf\xbf",
      "\xee\x80\x80",
      "\xef\xbf\xbd",
      "\xef\xbf\xbf",
      "\xe2\x80\xa8",
      "\xe2\x80\xa9",
      "\xe2\x80",
      "\xf0\x80\x80\xaf",
      "\xf0\x90\x80\x80",
      "\xf4\x8f\xbf\xbf",
      "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80",
      "\xf8\x88\x80\x80\x80",
      "\xfe",
      "\xff",
      "M\xc3\xbcnchen",
  };
  std::mt19937_64 rng(20240304);
  std::vector<Value> out;
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    for (unsigned n = rng() % 8; n > 0; --n) s += pieces[rng() % pieces.size()];
    out.emplace_back(std::move(s));
  }
  for (int i = 0; i < 3000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) out.emplace_back(d);
    out.emplace_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) /
                     std::pow(10.0, static_cast<double>(rng() % 12)));
    out.emplace_back(static_cast<double>(rng() >> (rng() % 64)));
    out.emplace_back(std::ldexp(1.0 + static_cast<double>(rng() % 1000) / 1000, static_cast<int>(rng() % 200) - 100));
  }
  for (double edge : {1e-6, 1e21, 1e-7, 1e20, 5e-324, 2.2250738585072014e-308}) {
    for (double d : {edge, std::nextafter(edge, 0.0), std::nextafter(edge, 1e300)}) {
      out.emplace_back(d);
      out.emplace_back(-d);
    }
  }
  return out;
}

TEST(JsonOracle, AgreesWithGoEncodingJson) {
  const base::GoOracle oracle("json_oracle", JSON_ORACLE_SOURCE);
  if (!oracle.available()) GTEST_SKIP() << "go is not on PATH";
  ASSERT_TRUE(oracle.built()) << oracle.build_log();

  const auto cases = values();
  std::ostringstream in;
  for (const auto& v : cases) {
    if (const auto* s = std::get_if<std::string>(&v))
      in << "s " << base::hex(*s) << '\n';
    else
      in << "f " << std::hex << std::bit_cast<std::uint64_t>(std::get<double>(v)) << std::dec << '\n';
  }
  const auto out = oracle.run(in.str());
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), cases.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Value& v = cases[i];
    const std::string& want = (*out)[i];
    std::string got;
    if (const auto* s = std::get_if<std::string>(&v))
      json::append_string(got, *s);
    else
      EXPECT_TRUE(json::append_double(got, std::get<double>(v)));
    if (base::hex(got) != want && ++mismatches <= 5)
      ADD_FAILURE() << testing::PrintToString(v) << ": got " << got << ", want hex " << want;
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
