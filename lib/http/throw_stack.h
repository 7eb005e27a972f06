// Throw stack: the call stack recorded when the current thread last threw an exception.
#pragma once

#include <cstddef>
#include <vector>

namespace http {

// Return addresses, innermost first, of the stack at the most recent throw on this
// thread, starting at the function that threw. When `thrown` is not null and is not
// the object of that throw (the exception came from elsewhere), the result is empty.
// Throws are recorded only in a program that links korvel::http_throw_stack, a wrapper
// of the C++ runtime's __cxa_throw (one unwind of the stack per throw, no allocation);
// elsewhere the result is always empty.
std::vector<void*> thrown_stack(const void* thrown);

// Records the stack of the caller's caller as this thread's last throw, of `object`:
// called by that wrapper, which is the caller.
void record_throw(const void* object);

// The stack of the caller of this function, innermost first.
std::vector<void*> current_stack();

}  // namespace http
