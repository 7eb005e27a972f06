/*
 * Compares whole expositions with their expected text: one covers labels, escapes and number
 * spellings, the other a histogram's running totals.
 */
#include "lib/metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(TextWriter, FamiliesSamplesAndEscapes) {
  std::string out;
  metrics::TextWriter w(out);
  // Help text escapes the newline and the backslash but keeps the quote; the label value below has
  // all three escaped.
  w.family("x_total", "counter", "Lines\nand a \\ back\"slash.");
  // The largest 64-bit value, which a detour through double would round.
  w.sample("x_total", {}, std::uint64_t{18446744073709551615u});
  w.sample("x_total", {{"route", "/:header"}, {"v", "a\"b\\c\nd"}}, std::uint64_t{3});
  w.family("g", "gauge", "G.");
  w.sample("g", {{"k", ""}}, std::int64_t{-2});
  w.sample("g", {}, 0.25);
  // Fixed-point form spells out all 22 digits instead of using an exponent.
  w.sample("g", {}, 1e21);
  w.sample("g", {}, std::nan(""));
  EXPECT_EQ(out,
            "# HELP x_total Lines\\nand a \\\\ back\"slash.\n"
            "# TYPE x_total counter\n"
            "x_total 18446744073709551615\n"
            "x_total{route=\"/:header\",v=\"a\\\"b\\\\c\\nd\"} 3\n"
            "# HELP g G.\n"
            "# TYPE g gauge\n"
            "g{k=\"\"} -2\n"
            "g 0.25\n"
            "g 1000000000000000000000\n"
            "g NaN\n");
}

TEST(TextWriter, HistogramIsCumulativeWithAnInfiniteBucket) {
  std::string out;
  metrics::TextWriter w(out);
  const std::vector<double> bounds{0.0001, 0.0025, 1};
  // Four counts for three bounds: the last observation lies above 1 and shows up only in the +Inf
  // bucket and the count.
  const std::vector<std::uint64_t> counts{2, 0, 5, 1};
  w.histogram("d_seconds", bounds, counts, 1.5);
  EXPECT_EQ(out,
            "d_seconds_bucket{le=\"0.0001\"} 2\n"
            "d_seconds_bucket{le=\"0.0025\"} 2\n"
            "d_seconds_bucket{le=\"1\"} 7\n"
            "d_seconds_bucket{le=\"+Inf\"} 8\n"
            "d_seconds_sum 1.5\n"
            "d_seconds_count 8\n");
}

}  // namespace
