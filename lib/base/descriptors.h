// Process descriptors: the three standard ones kept open.
#pragma once

#include <cstddef>

namespace base {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
// descriptor opened later takes its number and receives the lines written to standard
// output or standard error (a process started with `>&-`). Call it first thing in
// main, before anything opens a descriptor. A failure leaves the descriptor closed.
void open_closed_standard_descriptors() noexcept;

}  // namespace base
