#include "lib/http/throw_stack.h"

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

}  // namespace

std::vector<void*> thrown_stack(const void* thrown) {
  const ThrowRecord& r = last_throw;
  if (thrown && thrown != r.object) return {};
  return std::vector<void*>(r.frames, r.frames + r.count);
}

void record_throw(const void* object) {
  ThrowRecord& r = last_throw;
  // Skip this function and the wrapper that called it, so the listing starts at the
  // function that threw.
  const std::size_t n = boost::stacktrace::safe_dump_to(2, r.frames, sizeof r.frames);
  r.count = n > 0 ? n - 1 : 0;  // the count includes the terminating null frame
  r.object = object;
}

std::vector<void*> current_stack() {
  void* frames[max_frames + 1];
  // One frame more to skip: this function.
  const std::size_t n = boost::stacktrace::safe_dump_to(1, frames, sizeof frames);
  return std::vector<void*>(frames, frames + (n > 0 ? n - 1 : 0));
}

}  // namespace http
