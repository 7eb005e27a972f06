// Allocation count: the heap allocations of a test or benchmark process, for its
// zero-allocation checks. Linking korvel::allocation_count replaces operator new.
#pragma once

namespace base {

// The allocations made through operator new since the process began.
long allocation_count() noexcept;

}  // namespace base
