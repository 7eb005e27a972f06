// Process descriptors: the three standard ones kept open, the soft limit raised, and how many are open.
#pragma once

#include <cstddef>

namespace base {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
// descriptor opened later takes its number and receives the lines written to standard
// output or standard error (a process started with `>&-`). Call it first thing in
// main, before anything opens a descriptor. A failure leaves the descriptor closed.
void open_closed_standard_descriptors() noexcept;

// Raises the soft RLIMIT_NOFILE to the hard limit, as Go's runtime does at start-up,
// and returns the soft limit in force afterwards (unchanged when raising fails;
// SIZE_MAX when the limit is unlimited or cannot be read).
std::size_t raise_descriptor_limit() noexcept;

// The descriptors the process has open now (the entries of /proc/self/fd); 0 when
// they cannot be listed.
std::size_t open_descriptor_count() noexcept;

}  // namespace base
