// Memory return: giving back to the system the pages that freed allocations leave in malloc's arenas.
#pragma once

#include <cstddef>

namespace base {

// Asks for the free pages of every malloc arena to be given back to the system
// (glibc's malloc_trim) about a second from now, so that what a burst of large
// connections held does not stay in the process once they are gone. Calls within
// that second share one trim, done by a thread of its own that the first call
// starts. Thread-safe and cheap (one atomic exchange); when the thread cannot be
// started, nothing is trimmed.
void return_free_memory_soon() noexcept;

// Gives back the free memory at the top of the calling thread's malloc arena, which
// malloc_trim leaves alone in every arena but the main one: glibc shrinks a thread's
// arena only when a block of 64 KiB or more is freed in it, so one is taken and freed.
// For a thread that has just freed much (a worker whose connections went idle); costs
// an allocation and, when there is something to give back, one system call.
void trim_thread_arena() noexcept;

// Gives the whole pages inside [data, data + size) back to the system without
// freeing the memory (madvise MADV_DONTNEED): from then on they read as zeros and
// take room again only once written. Meant for a fresh allocation of which
// usually only the start is ever written; its contents are lost. Does nothing
// when no whole page lies inside or the system refuses.
void release_pages(void* data, std::size_t size) noexcept;

}  // namespace base
