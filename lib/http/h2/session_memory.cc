#include "lib/http/h2/session_memory.h"

#include <cstdlib>

#include "lib/base/memory_return.h"

namespace http {
namespace {

// Below three pages a block holds at most two whole ones: not worth a system call.
constexpr size_t large_block = 12 * 1024;

void* allocate(size_t size, void*) {
  void* block = std::malloc(size);
  if (block && size >= large_block) base::release_pages(block, size);
  return block;
}

// libnghttp2 asks for zeroed memory only in small blocks.
void* allocate_zeroed(size_t count, size_t size, void*) { return std::calloc(count, size); }

void release(void* block, void*) { std::free(block); }

// libnghttp2 makes its buffers with realloc(nullptr, size) too.
void* reallocate(void* block, size_t size, void* user_data) {
  return block ? std::realloc(block, size) : allocate(size, user_data);
}

}  // namespace

nghttp2_mem* session_memory() noexcept {
  static nghttp2_mem memory{nullptr, &allocate, &release, &allocate_zeroed, &reallocate};
  return &memory;
}

}  // namespace http
