#include "lib/http/h2/request_target.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(RequestTargetTest, SplitsAndDecodesThePath) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, query;
  };
  const Case cases[] = {
      {"/", true, "/", ""},
      {"/a%20b?q=1&x=%41", true, "/a b", "q=1&x=%41"},
      {"/x%2Fy", true, "/x/y", ""},
      {"/a+b", true, "/a+b", ""},
      {"/X%2dReal-IP", true, "/X-Real-IP", ""},
      {"/p?", true, "/p", ""},
      {"/p??a", true, "/p", "?a"},
      {"/q?%zz", true, "/q", "%zz"},  // the query stays encoded, unchecked
      {"*", true, "*", ""},
      {"/%zz", false, "", ""},
      {"/%4", false, "", ""},
      {"/%", false, "", ""},
      {"/%g1", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string path, query;
    ASSERT_EQ(split_target(c.target, path, query), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

}  // namespace
}  // namespace http
