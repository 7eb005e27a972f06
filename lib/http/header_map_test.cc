#include "lib/http/header_map.h"

#include <gtest/gtest.h>

namespace {

TEST(HeaderMap, CanonicalKey) {
  const struct {
    const char *in, *want;
  } cases[] = {
      {"user-agent", "User-Agent"}, {"X-FORWARDED-FOR", "X-Forwarded-For"}, {"x_real_ip", "X_real_ip"},
      {"dnt", "Dnt"},               {"a b", "a b"},                         {"x-\x7f", "x-\x7f"},
      {"-x", "-X"},                 {"1a-b", "1a-B"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::canonical_header_key(c.in), c.want) << c.in;
}

TEST(HeaderMap, KeepsNamesSortedAndValuesInOrder) {
  http::HeaderMap h;
  h.add("user-agent", "curl");
  h.add("x-a", "1");
  h.add("Accept-Encoding", "gzip");
  h.add("accept", "*/*");
  h.add("X-A", "2");
  std::vector<std::string> names;
  for (const auto& [name, values] : h) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Accept-Encoding", "User-Agent", "X-A"}));
  EXPECT_EQ(*h.find("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.first("X-A"), "1");
  EXPECT_EQ(h.first("Missing"), "");
  h.set("Host", {"example.com"});
  EXPECT_EQ(h.first("Host"), "example.com");
  EXPECT_EQ(h.size(), 5u);
}

}  // namespace
