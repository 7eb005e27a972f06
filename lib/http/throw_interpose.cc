// The wrapper of the C++ runtime's __cxa_throw that records each throw's stack for
// thrown_stack (lib/http/throw_stack.h). It replaces a process-wide entry point, so it
// is a target of its own, korvel::http_throw_stack, that only a program links.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <typeinfo>

#include "lib/http/throw_stack.h"

namespace {

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow real_cxa_throw() {
  static const CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!real) std::abort();  // no C++ runtime behind us: nothing can be thrown at all
  return real;
}

}  // namespace

// Records the stack, then throws as usual.
extern "C" void __cxxabiv1::__cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  http::record_throw(object);
  real_cxa_throw()(object, type, destroy);
  __builtin_unreachable();
}
