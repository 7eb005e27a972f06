#include "lib/http/h2/session_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace http {
namespace {

const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// The resident flag of each page wholly inside [data, data + size).
std::vector<bool> resident_pages(void* data, size_t size) {
  auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  std::vector<unsigned char> flags((end - begin) / page);
  EXPECT_EQ(mincore(reinterpret_cast<void*>(begin), end - begin, flags.data()), 0);
  return std::vector<bool>(flags.begin(), flags.end());
}

// The frame buffer made with the session takes room only where written since the
// last release; a zeroed block is given back only while it reads all zeros, and a
// block that was freed is no longer touched.
TEST(SessionMemoryTest, GivesBackTheFrameBufferAndZeroedBlocksWhileIdle) {
  SessionMemory memory;
  nghttp2_mem* mem = memory.get();
  auto* frames = static_cast<char*>(mem->realloc(nullptr, 16394, mem->mem_user_data));
  auto* table = static_cast<unsigned char*>(mem->calloc(256, 16, mem->mem_user_data));
  memory.created();
  void* later = mem->malloc(16394, mem->mem_user_data);  // not the frame buffer: kept as it is
  ASSERT_TRUE(frames && table && later);
  EXPECT_EQ(memory.watched_bytes(), 16394 + 4096);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(table) % page, 0u);
  for (bool resident : resident_pages(frames, 16394)) EXPECT_FALSE(resident);

  std::memset(frames, 'f', 16394);
  std::memset(later, 'l', 16394);
  table[7] = 1;
  memory.release_idle();
  for (bool resident : resident_pages(frames, 16394)) EXPECT_FALSE(resident);
  EXPECT_EQ(frames[8192], 0);
  EXPECT_EQ(table[7], 1);
  EXPECT_EQ(static_cast<char*>(later)[8192], 'l');

  table[7] = 0;
  memory.release_idle();
  EXPECT_EQ(resident_pages(table, 4096), std::vector<bool>{false});

  mem->free(table, mem->mem_user_data);
  mem->free(mem->realloc(frames, 20000, mem->mem_user_data), mem->mem_user_data);
  EXPECT_EQ(memory.watched_bytes(), 0u);
  mem->free(later, mem->mem_user_data);
}

// What a real session makes: its frame buffer and its table of streams are watched.
TEST(SessionMemoryTest, WatchesTheBlocksOfALibnghttp2Session) {
  SessionMemory memory;
  nghttp2_session_callbacks* callbacks = nullptr;
  ASSERT_EQ(nghttp2_session_callbacks_new(&callbacks), 0);
  nghttp2_session* session = nullptr;
  ASSERT_EQ(nghttp2_session_server_new3(&session, callbacks, nullptr, nullptr, memory.get()), 0);
  memory.created();
  EXPECT_GE(memory.watched_bytes(), 16384u + 4096u);
  nghttp2_session_del(session);
  nghttp2_session_callbacks_del(callbacks);
  EXPECT_EQ(memory.watched_bytes(), 0u);
}

}  // namespace
}  // namespace http
