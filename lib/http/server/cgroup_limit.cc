#include "lib/http/server/cgroup_limit.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace http {

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::uint64_t> cgroup_limit(const std::string& root, std::string_view proc_cgroup, std::string_view file,
                                          std::optional<std::uint64_t> (*parse)(std::string_view) noexcept) {
  std::optional<std::string_view> path;
  while (!proc_cgroup.empty()) {
    const std::size_t end = proc_cgroup.find('\n');
    std::string_view line = proc_cgroup.substr(0, end);
    if (line.substr(0, 3) == "0::") path = line.substr(3);
    proc_cgroup = end == std::string_view::npos ? std::string_view() : proc_cgroup.substr(end + 1);
  }
  if (!path || path->empty() || path->front() != '/' || path->find("/..") != std::string_view::npos)
    return std::nullopt;
  std::optional<std::uint64_t> limit;
  for (std::string dir(*path);;) {
    if (auto text = read_small_file(root + (dir == "/" ? "" : dir) + "/" + std::string(file)))
      if (auto value = parse(*text)) limit = std::min(limit.value_or(*value), *value);
    if (dir == "/") break;
    const std::size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  return limit;
}

}  // namespace http
