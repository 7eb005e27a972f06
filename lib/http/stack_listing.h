// Stack listing: the call chain of a failure as the safety net prints it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace http {

// Source files read for listings, kept for later reports. Bounded in files and bytes;
// not thread-safe (the safety net uses it under its writer's lock).
class SourceCache {
 public:
  // The lines of `file`, or nullptr when it cannot be read (or is too large).
  const std::vector<std::string>* lines(const std::string& file);

 private:
  static constexpr std::size_t max_files = 32;
  static constexpr std::size_t max_file_bytes = 4 << 20;
  std::map<std::string, std::unique_ptr<std::vector<std::string>>> files_;
};

// One "file:line (0xaddress)\n" per frame, innermost first, followed where the file
// can be read by "\tfunction: source line\n" (the line trimmed, "???" when the file
// has no such line). A frame without debug information names its module and line 0.
// Resolving symbols is not thread-safe: callers serialise it.
std::string stack_listing(const std::vector<void*>& frames, SourceCache& cache);

}  // namespace http
