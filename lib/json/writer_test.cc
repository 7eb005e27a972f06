/*
 * Compares the writer's exact output for one document that mixes empty and filled containers, and
 * for a number it refuses.
 */
#include "lib/json/writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(Writer, PlacesCommasAtEveryDepth) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ip");
  w.string("198.51.100.7");
  w.key("ip_version");
  w.uint(4);
  w.key("latitude");
  EXPECT_TRUE(w.number(52.5));
  w.key("empty");
  w.begin_object();
  // Opening left the flag clear; this close sets it, so "headers" gets its comma.
  w.end_object();
  w.key("headers");
  w.begin_object();
  w.key("Accept");
  w.begin_array();
  w.string("*/*");
  w.end_array();
  w.key("X-A");
  w.begin_array();
  w.string("1");
  w.string("2");
  w.end_array();
  w.key("none");
  w.begin_array();
  w.end_array();
  w.end_object();
  w.key("nested");
  w.begin_array();
  w.begin_array();
  w.end_array();
  w.begin_object();
  w.end_object();
  w.uint(0);
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, R"({"ip":"198.51.100.7","ip_version":4,"latitude":52.5,"empty":{},)"
                 R"("headers":{"Accept":["*/*"],"X-A":["1","2"],"none":[]},"nested":[[],{},0]})");
}

TEST(Writer, FailedNumberWritesNothing) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  w.uint(1);
  // The comma is already appended when the NaN is refused, so the text has to shrink back from
  // "[1," to "[1".
  EXPECT_FALSE(w.number(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(out, "[1");
}

}  // namespace
