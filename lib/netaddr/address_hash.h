// AddressHash: the one hash of an IP address for the tables keyed by client address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/netaddr/address.h"

namespace netaddr {

// The two halves folded and mixed by SplitMix64's finaliser, so that every byte reaches
// the low bits: an IPv4 address differs from another only in its last four bytes,
// which a plain multiply leaves in the high bits. A table that clients fill draws
// `seed` at random, so that a caller who picks its addresses cannot pick their
// buckets too.
struct AddressHash {
  std::uint64_t seed = 0;

  std::size_t operator()(const Address& address) const noexcept {
    std::uint64_t high, low;
    std::memcpy(&high, address.bytes.data(), 8);
    std::memcpy(&low, address.bytes.data() + 8, 8);
    std::uint64_t h = (low ^ seed) ^ (high * 0x9e3779b97f4a7c15u);
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9u;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebu;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

}  // namespace netaddr
