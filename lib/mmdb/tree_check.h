// TreeCheck: the whole search tree of an open database walked once, with its faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/mmdb/reader.h"

namespace mmdb {

// A record of the tree that a lookup would fail on, with the network that reaches it
// ("1.2.3.0/24", "2001:db8::/32") and the lookup's message.
struct TreeFault {
  std::string network;
  std::string message;
};

struct TreeCheck {
  std::uint64_t nodes = 0;                // distinct nodes reached from the root
  std::vector<std::size_t> data_offsets;  // distinct data-section offsets reached, ascending
  std::vector<TreeFault> faults;          // the first max_faults faults found
  std::uint64_t fault_count = 0;          // all of them
};

// Walks every path from the root, one level (bit) at a time, as lookups do: a record
// that names a node after the last bit of an address (a path too long, or a cycle)
// fails with "invalid node in search tree", one that points into the separator or
// past the data section with "the MaxMind DB file's search tree is corrupt". A node
// reached by several paths is walked once per level, so shared subtrees (the IPv4
// aliases of an IPv6 tree) cost little and no tree, however built, costs more than
// 129 visits of each node. `reader` must be open.
TreeCheck check_tree(const Reader& reader, std::size_t max_faults);

}  // namespace mmdb
