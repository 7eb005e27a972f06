#include "lib/base/block_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace base {
namespace {

// Every size a block may have: blocks are distinct, aligned, writable in full, and a
// block given back is handed out again before new memory is taken.
TEST(BlockPoolTest, HandsOutDistinctAlignedBlocksAndReusesThem) {
  for (std::size_t size : {1, 8, 64, 65, 96, 100, 336, 512, 513, 700, 1024}) {
    SCOPED_TRACE(size);
    std::vector<void*> blocks;
    std::set<std::uintptr_t> seen;
    for (int i = 0; i < 300; ++i) {
      void* b = BlockPool::allocate(size);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b) % alignof(std::max_align_t), 0u);
      std::memset(b, 0xab, size);
      ASSERT_TRUE(seen.insert(reinterpret_cast<std::uintptr_t>(b)).second) << "a block handed out twice";
      blocks.push_back(b);
    }
    void* last = blocks.back();
    BlockPool::deallocate(last, size);
    EXPECT_EQ(BlockPool::allocate(size), last);
    for (void* b : blocks) BlockPool::deallocate(b, size);
  }
}

// A chunk whose blocks all came back goes back to the system, but for one kept per
// size.
TEST(BlockPoolTest, GivesBackChunksOnceTheirBlocksAreFree) {
  const std::size_t start = BlockPool::chunks();
  std::vector<void*> blocks;
  for (int i = 0; i < 5000; ++i) blocks.push_back(BlockPool::allocate(336));
  EXPECT_GE(BlockPool::chunks(), start + 5000 * 336 / (64 * 1024));
  for (void* b : blocks) BlockPool::deallocate(b, 336);
  EXPECT_LE(BlockPool::chunks(), start + 1);
}

// Threads take and give back blocks of one size at once.
TEST(BlockPoolTest, ServesThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      std::vector<unsigned char*> mine;
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 20; ++i) {
          auto* b = static_cast<unsigned char*>(BlockPool::allocate(192));
          std::memset(b, t, 192);
          mine.push_back(b);
        }
        for (unsigned char* b : mine) {
          ASSERT_EQ(b[0], t);
          ASSERT_EQ(b[191], t);
          BlockPool::deallocate(b, 192);
        }
        mine.clear();
      }
    });
  for (auto& th : threads) th.join();
}

// std::allocate_shared through PoolAllocator: the object and its count in one block,
// or from operator new when that is larger than a block.
TEST(BlockPoolTest, AllocatorServesSharedObjects) {
  struct Small {
    char bytes[200];
  };
  struct Large {
    char bytes[2000];
  };
  auto small = std::allocate_shared<Small>(PoolAllocator<Small>{});
  auto large = std::allocate_shared<Large>(PoolAllocator<Large>{});
  std::memset(small->bytes, 1, sizeof small->bytes);
  std::memset(large->bytes, 2, sizeof large->bytes);
  EXPECT_EQ(small->bytes[199], 1);
  EXPECT_EQ(large->bytes[1999], 2);
}

}  // namespace
}  // namespace base
