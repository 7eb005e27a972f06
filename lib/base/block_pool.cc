#include "lib/base/block_pool.h"

#include <sys/mman.h>

#include <array>
#include <cassert>
#include <cstdint>
#include <mutex>

namespace base {
namespace {

constexpr std::size_t chunk_bytes = 64 * 1024;  // aligned to its size: a block finds its chunk by masking
constexpr std::size_t min_block = 64;
// Sizes 32 bytes apart up to 512 and 64 apart above, so that a block wastes little:
// the objects kept are of a few fixed sizes, each of which takes a size of its own.
constexpr std::size_t classes = (512 - 64) / 32 + 1 + (1024 - 512) / 64;

constexpr std::size_t block_size_of(std::size_t index) {
  return index <= (512 - 64) / 32 ? 64 + 32 * index : 512 + 64 * (index - (512 - 64) / 32);
}

struct Block {
  Block* next;
};

struct Chunk {
  Chunk* prev;  // in its size's list of chunks with a free block
  Chunk* next;
  Block* free;  // blocks given back
  char* fresh;  // blocks never handed out start here
  std::size_t used;
  std::size_t block_size;
  bool listed;  // in the list (it has a free block)
};

constexpr std::size_t header = (sizeof(Chunk) + min_block - 1) / min_block * min_block;

void reset(Chunk* c, std::size_t block_size) {
  *c = Chunk{nullptr, nullptr, nullptr, reinterpret_cast<char*>(c) + header, 0, block_size, false};
}

struct SizeClass {
  std::mutex mutex;
  Chunk* open = nullptr;   // chunks with a free block
  Chunk* spare = nullptr;  // one empty chunk kept, so that a block taken and given back in turn costs no system call
  std::size_t chunks = 0;
};

std::array<SizeClass, classes>& size_classes() {
  static std::array<SizeClass, classes> all;
  return all;
}

std::size_t class_of(std::size_t size) {
  assert(size >= 1 && size <= BlockPool::max_block);
  if (size <= 64) return 0;
  if (size <= 512) return (size - 64 + 31) / 32;
  return (512 - 64) / 32 + (size - 512 + 63) / 64;
}

Chunk* chunk_of(void* block) {
  return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(chunk_bytes - 1));
}

char* chunk_end(Chunk* c) { return reinterpret_cast<char*>(c) + chunk_bytes; }

void unlink(SizeClass& sc, Chunk* c) {
  if (c->prev)
    c->prev->next = c->next;
  else
    sc.open = c->next;
  if (c->next) c->next->prev = c->prev;
  c->prev = c->next = nullptr;
  c->listed = false;
}

void link(SizeClass& sc, Chunk* c) {
  c->prev = nullptr;
  c->next = sc.open;
  if (sc.open) sc.open->prev = c;
  sc.open = c;
  c->listed = true;
}

// Chunks are mapped, not taken from malloc, so that an empty one goes back to the
// system at once: twice the size is mapped and all but an aligned chunk unmapped.
Chunk* new_chunk(std::size_t block_size) {
  void* mapped = mmap(nullptr, 2 * chunk_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(mapped);
  std::uintptr_t aligned = (start + chunk_bytes - 1) & ~(chunk_bytes - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  if (std::uintptr_t end = start + 2 * chunk_bytes; end > aligned + chunk_bytes)
    munmap(reinterpret_cast<void*>(aligned + chunk_bytes), end - aligned - chunk_bytes);
  auto* c = reinterpret_cast<Chunk*>(aligned);
  reset(c, block_size);
  return c;
}

}  // namespace

void* BlockPool::allocate(std::size_t size) {
  const std::size_t index = class_of(size);
  SizeClass& sc = size_classes()[index];
  std::lock_guard lock(sc.mutex);
  if (!sc.open) {
    Chunk* c = sc.spare ? sc.spare : new_chunk(block_size_of(index));
    if (!sc.spare) ++sc.chunks;
    sc.spare = nullptr;
    link(sc, c);
  }
  Chunk* c = sc.open;
  void* block;
  if (c->free) {
    block = c->free;
    c->free = c->free->next;
  } else {
    block = c->fresh;
    c->fresh += c->block_size;
  }
  ++c->used;
  if (!c->free && c->fresh + c->block_size > chunk_end(c)) unlink(sc, c);  // full
  return block;
}

void BlockPool::deallocate(void* block, std::size_t size) noexcept {
  SizeClass& sc = size_classes()[class_of(size)];
  Chunk* c = chunk_of(block);
  std::lock_guard lock(sc.mutex);
  assert(c->used > 0 && c->block_size == block_size_of(class_of(size)));
  auto* b = static_cast<Block*>(block);
  b->next = c->free;
  c->free = b;
  if (--c->used == 0) {
    if (c->listed) unlink(sc, c);
    if (!sc.spare) {
      reset(c, c->block_size);
      sc.spare = c;
      return;
    }
    --sc.chunks;
    munmap(c, chunk_bytes);
    return;
  }
  if (!c->listed) link(sc, c);
}

std::size_t BlockPool::chunks() noexcept {
  std::size_t n = 0;
  for (SizeClass& sc : size_classes()) {
    std::lock_guard lock(sc.mutex);
    n += sc.chunks;
  }
  return n;
}

}  // namespace base
