#include "lib/base/memory_return.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace base {
namespace {

// Only the pages wholly inside the range go: the bytes that share a page with
// memory outside it keep their contents.
TEST(ReleasePagesTest, GivesBackTheWholePagesInsideTheRangeOnly) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* block = static_cast<unsigned char*>(std::aligned_alloc(page, 4 * page));
  ASSERT_NE(block, nullptr);
  std::memset(block, 'x', 4 * page);
  release_pages(block + 100, 3 * page);  // pages 1 and 2 lie wholly inside

  unsigned char resident[4] = {};
  ASSERT_EQ(mincore(block, 4 * page, resident), 0);
  EXPECT_EQ(resident[0] & 1, 1);
  EXPECT_EQ(resident[1] & 1, 0);
  EXPECT_EQ(resident[2] & 1, 0);
  EXPECT_EQ(resident[3] & 1, 1);
  for (size_t i = 0; i < 4 * page; ++i) {
    bool released = i >= page && i < 3 * page;
    ASSERT_EQ(block[i], released ? 0 : 'x') << "byte " << i;
  }
  release_pages(block + 1, page);  // no whole page inside
  EXPECT_EQ(block[1], 'x');
  EXPECT_EQ(block[page], 0);
  std::free(block);
}

}  // namespace
}  // namespace base
