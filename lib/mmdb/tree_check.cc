#include "lib/mmdb/tree_check.h"

#include <algorithm>
#include <string>

#include "lib/netaddr/address.h"

namespace mmdb {
namespace {

struct Step {
  std::uint64_t node;
  netaddr::Address path;  // the bits that lead to the node, in an IPv4 tree from byte 12 on
};

std::string network(const netaddr::Address& path, unsigned first_bit, unsigned length) {
  return netaddr::to_string(path) + '/' + std::to_string(length - first_bit);
}

}  // namespace

TreeCheck check_tree(const Reader& reader, std::size_t max_faults) {
  TreeCheck out;
  const std::uint64_t node_count = reader.node_count();
  if (node_count == 0) return out;
  // An IPv4 tree's paths are written into an IPv4-mapped address, so they print dotted.
  const bool ipv4 = reader.metadata().ip_version == 4;
  const unsigned first_bit = ipv4 ? 96 : 0, bits = 128;
  const netaddr::Address root = ipv4 ? netaddr::ipv4_address(0, 0, 0, 0) : netaddr::Address{};

  const auto fault = [&](const netaddr::Address& path, unsigned length, const char* message) {
    if (out.faults.size() < max_faults) out.faults.push_back({network(path, first_bit, length), message});
    ++out.fault_count;
  };
  // level_of[n] is one more than the last level node n was put on, so a node that
  // several records of one level name is walked once on it.
  std::vector<std::uint8_t> level_of(node_count, 0);
  std::vector<bool> reached(node_count, false);
  std::vector<Step> level{{0, root}}, next;
  reached[0] = true;
  out.nodes = 1;
  for (unsigned depth = first_bit; !level.empty(); ++depth) {
    next.clear();
    const auto stamp = static_cast<std::uint8_t>(depth - first_bit + 2);
    for (const Step& step : level) {
      for (unsigned bit = 0; bit < 2; ++bit) {
        netaddr::Address path = step.path;
        if (bit) path.bytes[depth >> 3] |= static_cast<std::uint8_t>(0x80u >> (depth & 7));
        const std::uint64_t record = reader.record(step.node, bit);
        if (record < node_count) {
          if (depth + 1 == bits) {
            fault(path, bits, "invalid node in search tree");
          } else if (level_of[record] != stamp) {
            level_of[record] = stamp;
            if (!reached[record]) reached[record] = true, ++out.nodes;
            next.push_back({record, path});
          }
        } else if (record > node_count) {
          if (const auto offset = reader.data_offset(record))
            out.data_offsets.push_back(*offset);
          else
            fault(path, depth + 1, "the MaxMind DB file's search tree is corrupt");
        }
      }
    }
    level.swap(next);
  }
  std::sort(out.data_offsets.begin(), out.data_offsets.end());
  out.data_offsets.erase(std::unique(out.data_offsets.begin(), out.data_offsets.end()), out.data_offsets.end());
  return out;
}

}  // namespace mmdb
