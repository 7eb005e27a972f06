// Memory quota: how much memory the machine, or a cgroup v2 memory limit (memory.max), lets the process use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// The bytes of a memory.max text ("536870912\n"); nullopt for "max" (no limit) or a
// text that is not a positive decimal.
std::optional<std::uint64_t> memory_max_bytes(std::string_view memory_max) noexcept;

// The smallest memory limit of the process's cgroup and its ancestors, under `root`
// (/sys/fs/cgroup): memory.max of cgroup v2 (see cgroup_limit), or memory.limit_in_bytes
// of the v1 memory hierarchy mounted at root/memory (see cgroup_v1_limit).
std::optional<std::uint64_t> cgroup_memory_limit(const std::string& root, std::string_view proc_cgroup);

// The memory the process may use: the machine's physical memory, lowered to its
// cgroup's memory limit where one is set.
std::uint64_t usable_memory();

}  // namespace http
