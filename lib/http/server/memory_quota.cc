#include "lib/http/server/memory_quota.h"

#include <unistd.h>

#include <algorithm>

#include "lib/http/server/cgroup_limit.h"

namespace http {

std::optional<std::uint64_t> memory_max_bytes(std::string_view text) noexcept {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty() || text.size() > 19) return std::nullopt;  // "max" is no number: no limit
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n == 0 ? std::nullopt : std::optional<std::uint64_t>(n);
}

std::optional<std::uint64_t> cgroup_memory_limit(const std::string& root, std::string_view proc_cgroup) {
  auto v2 = cgroup_limit(root, proc_cgroup, "memory.max", &memory_max_bytes);
  // v1 says "no limit" with a number near 2^63, which the machine's memory undercuts.
  auto v1 = cgroup_v1_limit(root + "/memory", proc_cgroup, "memory", "memory.limit_in_bytes", &memory_max_bytes);
  if (v2 && v1) return std::min(*v2, *v1);
  return v2 ? v2 : v1;
}

std::uint64_t usable_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t bytes = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                                              : std::uint64_t{1} << 30;
  if (auto self = read_small_file("/proc/self/cgroup"))
    if (auto limit = cgroup_memory_limit("/sys/fs/cgroup", *self)) bytes = std::min(bytes, *limit);
  return bytes;
}

}  // namespace http
