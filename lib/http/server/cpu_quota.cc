#include "lib/http/server/cpu_quota.h"

#include <algorithm>

#include "lib/http/server/cgroup_limit.h"
#include "lib/http/server/worker_pool.h"

namespace http {
namespace {

std::optional<std::uint64_t> decimal(std::string_view text) noexcept {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// cpu_max_count as a cgroup_limit parser.
std::optional<std::uint64_t> cpu_max_parse(std::string_view text) noexcept {
  auto count = cpu_max_count(text);
  return count ? std::optional<std::uint64_t>(*count) : std::nullopt;
}

}  // namespace

std::optional<std::size_t> cpu_max_count(std::string_view text) noexcept {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = decimal(text.substr(0, space));  // "max" is no number: no limit
  const auto period = decimal(text.substr(space + 1));
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, (*quota + *period - 1) / *period));
}

std::optional<std::size_t> cgroup_cpu_limit(const std::string& root, std::string_view proc_cgroup) {
  auto limit = cgroup_limit(root, proc_cgroup, "cpu.max", &cpu_max_parse);
  return limit ? std::optional<std::size_t>(static_cast<std::size_t>(*limit)) : std::nullopt;
}

std::size_t default_worker_count() {
  std::size_t count = affinity_cpu_count();
  if (auto self = read_small_file("/proc/self/cgroup"))
    if (auto limit = cgroup_cpu_limit("/sys/fs/cgroup", *self)) count = std::min(count, *limit);
  return count;
}

}  // namespace http
