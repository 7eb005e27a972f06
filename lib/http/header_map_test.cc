#include "lib/http/header_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(HeaderMap, CanonicalKey) {
  const struct {
    const char *in, *want;
  } cases[] = {
      {"user-agent", "User-Agent"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"x_real_ip", "X_real_ip"},
      {"dnt", "Dnt"},
      {"a b", "a b"},
      {"x-\x7f", "x-\x7f"},
      {"-x", "-X"},
      {"1a-b", "1a-B"},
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

// Names are made canonical on the stack up to 64 bytes and in the map's own storage
// past that, and looked up by a scan in small maps and a binary search in larger ones:
// every name, short or long, token or not, must be found under its canonical form in
// maps of either size, the listing sorted.
TEST(HeaderMap, FindsEveryNameUnderItsCanonicalFormWhateverItsLengthOrTheMapsSize) {
  const std::string names[] = {
      "accept",
      std::string(64, 'a'),
      std::string(65, 'b'),
      "x-" + std::string(200, 'C'),
      "bad name",
      "Bad name",
      "z",
      "Z",
      "a",
  };
  for (std::size_t extra : {0, 30}) {
    http::HeaderMap h;
    for (std::size_t i = 0; i < extra; ++i) h.add("filler-" + std::to_string(i), "f");
    for (std::size_t i = 0; i < std::size(names); ++i) h.add(names[i], std::to_string(i));
    for (std::size_t i = 0; i < std::size(names); ++i) {
      const auto* values = h.find(http::canonical_header_key(names[i]));
      ASSERT_NE(values, nullptr) << names[i] << " among " << extra;
      EXPECT_NE(std::find(values->begin(), values->end(), std::to_string(i)), values->end()) << names[i];
    }
    EXPECT_EQ(h.find("Accept-Language"), nullptr);
    EXPECT_EQ(h.find(std::string(64, 'A')), nullptr);
    EXPECT_EQ(h.find(""), nullptr);
    std::vector<std::string> listed;
    for (const auto& [name, values] : h) listed.push_back(name);
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end());
    EXPECT_EQ(h.size(), extra + std::size(names) - 1);  // "z" and "Z" are one name
  }
}

// A map is cleared and refilled for every request on a connection; what it held
// before must not show through its kept storage.
TEST(HeaderMap, ClearedMapsHoldOnlyWhatCameAfter) {
  http::HeaderMap h;
  for (const char* name : {"Zeta", "Alpha", "Mid-Name-Longer-Than-Sixteen", "X-A"}) h.add(name, "old");
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.begin(), h.end());
  EXPECT_EQ(h.find("Alpha"), nullptr);
  h.add("x-a", "1");
  h.add("beta", "2");
  h.add("X-A", "3");
  h.set("Host", {"example.com"});
  std::string listing;
  for (const auto& [name, values] : h) {
    listing += name + "=";
    for (const auto& v : values) listing += v + ",";
    listing += ";";
  }
  EXPECT_EQ(listing, "Beta=2,;Host=example.com,;X-A=1,3,;");
  EXPECT_EQ(h.find("Zeta"), nullptr);
  EXPECT_EQ(h.size(), 3u);

  // A head with many fields leaves no hold on its storage, and the map still works.
  for (int i = 0; i < 200; ++i) h.add("X-Field-" + std::to_string(i), std::string(100, 'v'));
  h.clear();
  h.add("x-a", "1");
  h.add("beta", "2");
  h.add("X-A", "3");
  h.set("Host", {"example.com"});
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(*h.find("X-A"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(h.find("X-Field-7"), nullptr);

  http::HeaderMap moved = std::move(h);
  EXPECT_EQ(moved.first("X-A"), "1");
  EXPECT_TRUE(h.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty and usable
  h.clear();
  h.add("a", "b");
  EXPECT_EQ(h.first("A"), "b");
}

}  // namespace
