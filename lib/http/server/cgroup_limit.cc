#include "lib/http/server/cgroup_limit.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace http {
namespace {

// Whether the comma-separated `controllers` of a /proc/self/cgroup line name `wanted`;
// the v2 line has none, and an empty `wanted` picks it.
bool names(std::string_view controllers, std::string_view wanted) {
  if (wanted.empty()) return controllers.empty();
  while (!controllers.empty()) {
    const std::size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == wanted) return true;
    controllers = comma == std::string_view::npos ? std::string_view() : controllers.substr(comma + 1);
  }
  return false;
}

// The cgroup of the line of `proc_cgroup` ("ID:CONTROLLERS:PATH") that names `controller`.
std::optional<std::string_view> cgroup_path(std::string_view proc_cgroup, std::string_view controller) {
  std::optional<std::string_view> path;
  while (!proc_cgroup.empty()) {
    const std::size_t end = proc_cgroup.find('\n');
    const std::string_view line = proc_cgroup.substr(0, end);
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second != std::string_view::npos && names(line.substr(first + 1, second - first - 1), controller))
      path = line.substr(second + 1);
    proc_cgroup = end == std::string_view::npos ? std::string_view() : proc_cgroup.substr(end + 1);
  }
  if (!path || path->empty() || path->front() != '/' || path->find("/..") != std::string_view::npos)
    return std::nullopt;
  return path;
}

std::optional<std::uint64_t> tightest(const std::string& root, std::string_view path, std::string_view file,
                                      LimitParser parse) {
  std::optional<std::uint64_t> limit;
  for (std::string dir(path);;) {
    if (auto text = read_small_file(root + (dir == "/" ? "" : dir) + "/" + std::string(file)))
      if (auto value = parse(*text)) limit = std::min(limit.value_or(*value), *value);
    if (dir == "/") break;
    const std::size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  return limit;
}

}  // namespace

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::uint64_t> cgroup_limit(const std::string& root, std::string_view proc_cgroup, std::string_view file,
                                          LimitParser parse) {
  auto path = cgroup_path(proc_cgroup, {});
  return path ? tightest(root, *path, file, parse) : std::nullopt;
}

std::optional<std::uint64_t> cgroup_v1_limit(const std::string& root, std::string_view proc_cgroup,
                                             std::string_view controller, std::string_view file, LimitParser parse) {
  auto path = controller.empty() ? std::nullopt : cgroup_path(proc_cgroup, controller);
  return path ? tightest(root, *path, file, parse) : std::nullopt;
}

}  // namespace http
