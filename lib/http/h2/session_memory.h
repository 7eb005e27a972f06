// Session memory: the allocator of libnghttp2's sessions, whose large buffers take room only where written.
#pragma once

#include <nghttp2/nghttp2.h>

namespace http {

// The C library's malloc, except that a fresh block of 12 KiB or more (malloc, or
// realloc of no block) has its whole pages given back to the system before it is
// handed out (base::release_pages): they take no room until written. A session's
// frame buffer is such a block (16 KiB, made with the session), and its frames
// seldom reach past the first kilobytes; with the plain malloc every connection
// would hold all of it, busy or idle. Thread-safe; a session copies the struct.
nghttp2_mem* session_memory() noexcept;

}  // namespace http
