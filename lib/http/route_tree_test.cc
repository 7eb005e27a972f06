#include "lib/http/route_tree.h"

#include <gtest/gtest.h>

namespace {

TEST(RouteTree, RejectsBadAndConflictingPatterns) {
  http::RouteTree t;
  ASSERT_TRUE(t.add("/x/:id", 0));
  for (const char* bad : {"", "x", "/x/:id", "/x/:other", "/:", "/a/:1/:2/:3/:4/:5/:6/:7/:8/:9"})
    EXPECT_FALSE(t.add(bad, 1)) << bad;
  EXPECT_TRUE(t.add("/x/:id/y", 1));
}

TEST(RouteTree, MatchesSeveralParametersAndFallsBackFromStaticBranches) {
  http::RouteTree t;
  ASSERT_TRUE(t.add("/users/:id/posts/:post", 0));
  ASSERT_TRUE(t.add("/users/new/posts", 1));
  ASSERT_TRUE(t.add("/files/", 2));
  auto m = t.find("/users/7/posts/a%2Fb");
  ASSERT_EQ(m.route, 0u);
  ASSERT_EQ(m.param_count, 2u);
  EXPECT_EQ(m.params[0].name, "id");
  EXPECT_EQ(m.params[0].value, "7");
  EXPECT_EQ(m.params[1].value, "a%2Fb");
  EXPECT_EQ(t.find("/users/new/posts").route, 1u);
  m = t.find("/users/new/posts/p");  // the static "new" leads nowhere: the parameter takes it
  ASSERT_EQ(m.route, 0u);
  EXPECT_EQ(m.params[0].value, "new");
  EXPECT_EQ(m.param_count, 2u);
  // A route ending in "/" is recommended for the path without it, never in a loop.
  EXPECT_TRUE(t.find("/files").trailing_slash_redirect);
  EXPECT_FALSE(t.find("/files").found());
  EXPECT_FALSE(t.find("/users/7/posts/").trailing_slash_redirect);
  EXPECT_FALSE(t.find("").found());
  EXPECT_FALSE(t.find("*").found());
}

}  // namespace
