#include "lib/http/limits/client_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using http::limits::ClientTable;
using http::limits::key_hash;

constexpr std::uint64_t seed = 0x1234;

std::uint32_t touch(ClientTable& t, std::uint64_t key) { return t.touch(key, key_hash(key, seed)); }

TEST(ClientTable, KeepsTheMostRecentlySeenAndForgetsTheLeast) {
  ClientTable t(3, seed);
  for (std::uint64_t k : {1, 2, 3}) t.set_tat(touch(t, k), k * 100);
  EXPECT_EQ(t.keys_by_recency(), (std::vector<std::uint64_t>{3, 2, 1}));
  EXPECT_EQ(t.tat(touch(t, 1)), 100u);  // found: its TAT kept, made the newest
  EXPECT_EQ(t.keys_by_recency(), (std::vector<std::uint64_t>{1, 3, 2}));
  EXPECT_EQ(t.tat(touch(t, 4)), 0u);  // new: takes 2's place
  EXPECT_EQ(t.keys_by_recency(), (std::vector<std::uint64_t>{4, 1, 3}));
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.tat(touch(t, 2)), 0u);  // 2 was forgotten; 3 goes now
  EXPECT_EQ(t.tat(touch(t, 1)), 100u);
  EXPECT_EQ(t.keys_by_recency(), (std::vector<std::uint64_t>{1, 2, 4}));
}

// Many keys through a small table: the chains stay consistent with the recency list
// (every key listed is found with its own TAT, every forgotten one comes back new),
// whichever chain the evicted entry shared with the new one.
TEST(ClientTable, StaysConsistentThroughManyEvictions) {
  for (std::size_t capacity : {1, 2, 7, 64, 1000}) {
    ClientTable t(capacity, seed);
    for (std::uint64_t k = 0; k < 20 * capacity + 50; ++k) {
      const std::uint64_t key = k * 0x9e3779b97f4a7c15ULL;
      EXPECT_EQ(t.tat(touch(t, key)), 0u);
      t.set_tat(touch(t, key), key | 1);
      ASSERT_LE(t.size(), capacity);
    }
    const std::vector<std::uint64_t> kept = t.keys_by_recency();
    ASSERT_EQ(kept.size(), capacity);
    for (std::uint64_t key : kept) EXPECT_EQ(t.tat(touch(t, key)), key | 1) << capacity;
    EXPECT_LE(t.bytes(), capacity * 32) << capacity;
  }
}

}  // namespace
