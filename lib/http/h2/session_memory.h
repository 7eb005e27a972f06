// Session memory: the allocator of one libnghttp2 session, whose large buffers take room only while in use.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>

namespace http {

// The C library's malloc, with two kinds of large block watched:
// - the frame buffer (a fresh block of 12 KiB or more made while the session is
//   being created: libnghttp2 makes one of 16 KiB and packs every frame it sends
//   into it) has its whole pages given back to the system when it is made and again
//   by release_idle(): it takes room only where frames have been written since;
// - zeroed blocks of a page or more (the table of streams, 4 KiB) are made on whole
//   pages, and release_idle() gives back those that read all zeros again (no stream
//   is open), which is what they read as once given back.
// With the plain malloc every connection would hold both in full, busy or idle.
// Not thread-safe: one object serves one session, and must outlive it.
class SessionMemory {
 public:
  SessionMemory() noexcept;
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;

  // What to give nghttp2_session_*_new3, which copies it.
  nghttp2_mem* get() noexcept { return &mem_; }
  // The session has been made: later large blocks are not frame buffers.
  void created() noexcept { creating_ = false; }
  // Gives back the pages of the watched blocks. Only while the session holds no
  // frame being sent (its output was drained: nghttp2_session_mem_send returned 0),
  // since the frame buffer's bytes read as zeros afterwards.
  void release_idle() noexcept;
  // The bytes of the watched blocks, for tests.
  std::size_t watched_bytes() const noexcept;

 private:
  struct Block {
    void* data = nullptr;
    std::size_t size = 0;
    bool zeroed = false;  // made zeroed; otherwise the frame buffer
  };
  static void* allocate(std::size_t size, void* self);
  static void* allocate_zeroed(std::size_t count, std::size_t size, void* self);
  static void release(void* block, void* self);
  static void* reallocate(void* block, std::size_t size, void* self);
  void watch(void* data, std::size_t size, bool zeroed) noexcept;
  void forget(void* data) noexcept;

  nghttp2_mem mem_;
  std::array<Block, 4> blocks_{};
  bool creating_ = true;
};

}  // namespace http
