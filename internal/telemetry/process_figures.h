// Process figures: what the kernel tells of this process (memory, descriptors, CPU time).
#pragma once

#include <cstdint>
#include <optional>

namespace korvel::telemetry {

struct ProcessFigures {
  double cpu_seconds = 0;  // user and system time
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;
  double start_time_seconds = 0;  // since the Unix epoch
};

// Read from /proc/self; nothing when /proc cannot be read or parsed.
std::optional<ProcessFigures> readProcessFigures();

}  // namespace korvel::telemetry
