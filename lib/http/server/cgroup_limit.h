// Cgroup limit: the tightest value that one cgroup limit file sets for the process, its cgroup's or an ancestor's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// The text of the file at `path`, or nullopt when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path);

// What a limit file's text sets, or nullopt for no limit.
using LimitParser = std::optional<std::uint64_t> (*)(std::string_view) noexcept;

// The smallest value that `parse` makes of the files named `file` of the process's
// cgroup and of each of its ancestors, read under `root` (the cgroup v2 mount,
// /sys/fs/cgroup) for the cgroup named in `proc_cgroup` (the text of /proc/self/cgroup,
// whose v2 line is "0::/PATH"); nullopt when none sets a limit or there is no v2 line.
// A cgroup's limit holds for everything below it, so the tightest on the way up to
// the root is the one in force (as Go's runtime reads cpu.max for GOMAXPROCS).
std::optional<std::uint64_t> cgroup_limit(const std::string& root, std::string_view proc_cgroup, std::string_view file,
                                          LimitParser parse);

// cgroup_limit for a cgroup v1 hierarchy: `root` is its mount (/sys/fs/cgroup/memory)
// and the cgroup is that of the line of `proc_cgroup` whose controllers include
// `controller` ("4:memory:/PATH"). Inside a container whose mount shows only its own
// cgroup, the file at the mount's root is the one found.
std::optional<std::uint64_t> cgroup_v1_limit(const std::string& root, std::string_view proc_cgroup,
                                             std::string_view controller, std::string_view file, LimitParser parse);

}  // namespace http
