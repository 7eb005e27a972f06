#include "lib/http/throw_stack.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <typeinfo>

#include <boost/stacktrace/safe_dump_to.hpp>

namespace http {
namespace {

constexpr std::size_t max_frames = 64;

// Plain data, so the thread-local needs no constructor on first use in __cxa_throw.
struct ThrowRecord {
  const void* object;
  std::size_t count;
  void* frames[max_frames + 1];
};
thread_local ThrowRecord last_throw;

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow real_cxa_throw() {
  static const CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!real) std::abort();  // no C++ runtime behind us: nothing can be thrown at all
  return real;
}

}  // namespace

std::vector<void*> thrown_stack(const void* thrown) {
  const ThrowRecord& r = last_throw;
  if (thrown && thrown != r.object) return {};
  return std::vector<void*>(r.frames, r.frames + r.count);
}

std::vector<void*> current_stack() {
  void* frames[max_frames + 1];
  // One frame more to skip: this function.
  const std::size_t n = boost::stacktrace::safe_dump_to(1, frames, sizeof frames);
  return std::vector<void*>(frames, frames + (n > 0 ? n - 1 : 0));
}

}  // namespace http

// Interposes the runtime's throw entry point: records the stack, then throws as usual.
extern "C" void __cxxabiv1::__cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  http::ThrowRecord& r = http::last_throw;
  // Skip this wrapper, so the listing starts at the function that threw.
  const std::size_t n = boost::stacktrace::safe_dump_to(1, r.frames, sizeof r.frames);
  r.count = n > 0 ? n - 1 : 0;  // the count includes the terminating null frame
  r.object = object;
  http::real_cxa_throw()(object, type, destroy);
  __builtin_unreachable();
}
