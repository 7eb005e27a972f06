// Block pool: small objects that live long (a waiting connection's state) kept apart
// from malloc's arenas, so that the short-lived memory around them can go back to the
// system once it is freed.
#pragma once

#include <cstddef>
#include <new>

namespace base {

// Blocks of sizes from 64 to 1,024 bytes, 32 or 64 bytes apart, carved from 64 KiB
// chunks of their own; a chunk whose blocks are all free is given back to the system.
// Objects that outlive the allocations made around them (a connection parked for
// minutes among the buffers of requests long answered) would otherwise pin malloc's
// pages, none of which could be given back. Thread-safe: one lock per size, taken
// only when a block is taken or given back.
class BlockPool {
 public:
  static constexpr std::size_t max_block = 1024;

  // A block of at least `size` bytes (1 <= size <= max_block), aligned for any
  // object; throws std::bad_alloc when the system has no memory.
  static void* allocate(std::size_t size);
  // Gives back a block that allocate(size) returned, with the same size.
  static void deallocate(void* block, std::size_t size) noexcept;
  // The chunks held now, all sizes together.
  static std::size_t chunks() noexcept;
};

// An allocator over BlockPool for std::allocate_shared and Asio's handlers (an
// associated allocator): single objects up to BlockPool::max_block come from the
// pool, anything else from operator new.
template <class T>
struct PoolAllocator {
  using value_type = T;

  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}  // NOLINT: rebinding converts implicitly

  T* allocate(std::size_t n) {
    if (n == 1 && sizeof(T) <= BlockPool::max_block) return static_cast<T*>(BlockPool::allocate(sizeof(T)));
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && sizeof(T) <= BlockPool::max_block) return BlockPool::deallocate(p, sizeof(T));
    ::operator delete(p);
  }

  template <class U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace base
