// Throw stack: the call stack recorded when the current thread last threw an exception.
#pragma once

#include <cstddef>
#include <vector>

namespace http {

// Return addresses, innermost first, of the stack at the most recent throw on this
// thread, starting at the function that threw. When `thrown` is not null and is not
// the object of that throw (the exception came from elsewhere), the result is empty.
// Recording happens in a wrapper of the C++ runtime's __cxa_throw: it costs one
// unwind of the stack per throw and allocates nothing.
std::vector<void*> thrown_stack(const void* thrown);

// The stack of the caller of this function, innermost first.
std::vector<void*> current_stack();

}  // namespace http
