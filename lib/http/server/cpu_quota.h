// CPU quota: how many CPUs a cgroup v2 CPU bandwidth limit (cpu.max) lets the process keep busy.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// The CPUs a cpu.max text allows, its quota over its period rounded up and at least
// 1 ("50000 100000" and "150000 100000" give 1 and 2); nullopt for "max" (no limit)
// or a text that is not "QUOTA PERIOD" in positive decimals.
std::optional<std::size_t> cpu_max_count(std::string_view cpu_max) noexcept;

// The smallest count that the cpu.max files of the process's cgroup and of each of
// its ancestors allow, read under `root` (the cgroup v2 mount, /sys/fs/cgroup) for
// the cgroup named in `proc_cgroup` (the text of /proc/self/cgroup, whose v2 line is
// "0::/PATH"); nullopt when none sets a limit or there is no v2 line.
std::optional<std::size_t> cgroup_cpu_limit(const std::string& root, std::string_view proc_cgroup);

// The workers to start by default: the CPUs of the affinity mask, lowered to the
// cgroup's CPU limit where one is set.
std::size_t default_worker_count();

}  // namespace http
