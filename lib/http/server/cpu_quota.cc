#include "lib/http/server/cpu_quota.h"

#include <algorithm>
#include <fstream>
#include <sstream>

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

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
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

// A cgroup's limit holds for everything below it, so the tightest on the way up to
// the root is the one in force (as Go's runtime reads it for GOMAXPROCS).
std::optional<std::size_t> cgroup_cpu_limit(const std::string& root, std::string_view proc_cgroup) {
  std::optional<std::string_view> path;
  while (!proc_cgroup.empty()) {
    const std::size_t end = proc_cgroup.find('\n');
    std::string_view line = proc_cgroup.substr(0, end);
    if (line.substr(0, 3) == "0::") path = line.substr(3);
    proc_cgroup = end == std::string_view::npos ? std::string_view() : proc_cgroup.substr(end + 1);
  }
  if (!path || path->empty() || path->front() != '/' || path->find("/..") != std::string_view::npos)
    return std::nullopt;
  std::optional<std::size_t> limit;
  for (std::string dir(*path);;) {
    if (auto text = read_text(root + (dir == "/" ? "" : dir) + "/cpu.max"))
      if (auto count = cpu_max_count(*text)) limit = std::min(limit.value_or(*count), *count);
    if (dir == "/") break;
    const std::size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  return limit;
}

std::size_t default_worker_count() {
  std::size_t count = affinity_cpu_count();
  if (auto self = read_text("/proc/self/cgroup"))
    if (auto limit = cgroup_cpu_limit("/sys/fs/cgroup", *self)) count = std::min(count, *limit);
  return count;
}

}  // namespace http
