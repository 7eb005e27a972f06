#include "lib/http/h2/session_memory.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/base/memory_return.h"

namespace http {
namespace {

// Below three pages a block holds at most two whole ones: not worth a system call.
constexpr size_t large_block = 12 * 1024;

size_t page_size() {
  static const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

bool all_zero(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

SessionMemory& memory(void* self) { return *static_cast<SessionMemory*>(self); }

}  // namespace

SessionMemory::SessionMemory() noexcept : mem_{this, &allocate, &release, &allocate_zeroed, &reallocate} {}

void* SessionMemory::allocate(size_t size, void* self) {
  void* block = std::malloc(size);
  if (block && size >= large_block && memory(self).creating_) {
    base::release_pages(block, size);
    memory(self).watch(block, size, /*zeroed=*/false);
  }
  return block;
}

// A zeroed block of a page or more is made on whole pages of its own, so that
// they can be given back while it reads all zeros.
void* SessionMemory::allocate_zeroed(size_t count, size_t size, void* self) {
  const size_t page = page_size();
  if (count != 0 && size > SIZE_MAX / count) return nullptr;
  size_t bytes = count * size;
  if (bytes < page) return std::calloc(count, size);
  if (bytes > SIZE_MAX - page) return nullptr;
  size_t rounded = (bytes + page - 1) / page * page;
  void* block = std::aligned_alloc(page, rounded);
  if (!block) return nullptr;
  std::memset(block, 0, rounded);
  memory(self).watch(block, rounded, /*zeroed=*/true);
  return block;
}

void SessionMemory::release(void* block, void* self) {
  if (block) memory(self).forget(block);
  std::free(block);
}

// libnghttp2 makes its buffers with realloc(nullptr, size) too.
void* SessionMemory::reallocate(void* block, size_t size, void* self) {
  if (!block) return allocate(size, self);
  memory(self).forget(block);
  return std::realloc(block, size);
}

// A session has two watched blocks (the frame buffer and the table of streams)
// and for a moment three, while the table grows: a fourth is left unwatched.
void SessionMemory::watch(void* data, size_t size, bool zeroed) noexcept {
  for (Block& b : blocks_)
    if (!b.data) {
      b = {data, size, zeroed};
      return;
    }
}

void SessionMemory::forget(void* data) noexcept {
  for (Block& b : blocks_)
    if (b.data == data) b = {};
}

void SessionMemory::release_idle() noexcept {
  for (const Block& b : blocks_)
    if (b.data && (!b.zeroed || all_zero(b.data, b.size))) base::release_pages(b.data, b.size);
}

size_t SessionMemory::watched_bytes() const noexcept {
  size_t total = 0;
  for (const Block& b : blocks_) total += b.size;
  return total;
}

}  // namespace http
