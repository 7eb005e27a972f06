#include "lib/http/redirect.h"

#include <gtest/gtest.h>

namespace {

TEST(Redirect, CleanPathFollowsGo) {
  const struct {
    const char *in, *want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"//abc", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/..x", "/..x"},
      {"/.x/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::clean_path(c.in), c.want) << c.in;
}

TEST(Redirect, EscapePathKeepsPathCharacters) {
  EXPECT_EQ(http::escape_path("/a-_.~$&+,/:;=@z"), "/a-_.~$&+,/:;=@z");
  EXPECT_EQ(http::escape_path("/a b?#%\"<>!\x7f\xc3\xa9"), "/a%20b%3F%23%25%22%3C%3E%21%7F%C3%A9");
}

}  // namespace
