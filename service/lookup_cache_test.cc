#include "service/lookup_cache.h"

#include <gtest/gtest.h>

namespace korvel::service {
namespace {

// 1,000 IPv4 addresses in 4,096 slots: a hash that spreads them keeps about 88 % of
// them (direct-mapped); one that looks at only some of their bytes keeps far fewer.
TEST(LookupCache, SpreadsIPv4AddressesOverTheSlots) {
  for (const auto& [name, step] : {std::pair{"consecutive", 1u}, {"a /24 apart", 256u}, {"scattered", 2654435761u}}) {
    LookupCache<int> cache;
    cache.resize(4096);
    std::uint32_t v = 0x08000000;
    for (int i = 0; i < 1000; ++i, v += step)
      cache.keep(netaddr::ipv4_address(v >> 24, v >> 16 & 255, v >> 8 & 255, v & 255), 1, i);
    int kept = 0;
    v = 0x08000000;
    for (int i = 0; i < 1000; ++i, v += step) {
      const int* found = cache.find(netaddr::ipv4_address(v >> 24, v >> 16 & 255, v >> 8 & 255, v & 255), 1);
      if (found) {
        EXPECT_EQ(*found, i);
        ++kept;
      }
    }
    EXPECT_GE(kept, 800) << name;
  }
}

TEST(LookupCache, AnswersOnlyForItsAddressAndGeneration) {
  LookupCache<int> cache;
  EXPECT_EQ(cache.find(netaddr::ipv4_address(1, 2, 3, 4), 1), nullptr);  // no slots
  cache.keep(netaddr::ipv4_address(1, 2, 3, 4), 1, 7);                   // keeps nothing
  cache.resize(1);
  cache.keep(netaddr::ipv4_address(1, 2, 3, 4), 1, 7);
  ASSERT_NE(cache.find(netaddr::ipv4_address(1, 2, 3, 4), 1), nullptr);
  EXPECT_EQ(*cache.find(netaddr::ipv4_address(1, 2, 3, 4), 1), 7);
  EXPECT_EQ(cache.find(netaddr::ipv4_address(1, 2, 3, 4), 2), nullptr);
  EXPECT_EQ(cache.find(netaddr::ipv4_address(1, 2, 3, 5), 1), nullptr);
  cache.keep(netaddr::ipv4_address(1, 2, 3, 5), 1, 8);  // one slot: the newer takes it
  EXPECT_EQ(cache.find(netaddr::ipv4_address(1, 2, 3, 4), 1), nullptr);
}

}  // namespace
}  // namespace korvel::service
