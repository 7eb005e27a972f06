// HostNameCache: a worker's answers of reverse lookups by address, the least recently used forgotten first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "lib/netaddr/address.h"
#include "lib/netaddr/address_hash.h"

namespace dns {

// The host name of an address: the name its PTR record gives, empty when there is
// none (no record, a failure, a timeout), and whether the name's own A or AAAA
// records hold the address.
struct HostName {
  std::string name;
  bool confirmed = false;

  friend bool operator==(const HostName&, const HostName&) = default;
};

// At most `capacity` answers, each until the time it was kept with; finding one
// makes it the most recently used, and keeping one more than the capacity forgets the
// least recently used. Not thread-safe: one cache a worker.
class HostNameCache {
 public:
  using Clock = std::chrono::steady_clock;

  // `seed` keys the index's hash (netaddr::AddressHash): drawn at random where clients
  // choose the addresses.
  explicit HostNameCache(std::size_t capacity, std::uint64_t seed = 0)
      : capacity_(capacity), index_(0, netaddr::AddressHash{seed}) {
    index_.reserve(capacity);
  }

  // The answer kept for `address` that has not expired at `now`, or nullptr (an
  // expired one is forgotten). The pointer is valid until the next keep().
  const HostName* find(const netaddr::Address& address, Clock::time_point now);
  // Keeps `answer` for `address` until `expires`, in place of an earlier one. A cache
  // of capacity 0 keeps nothing.
  void keep(const netaddr::Address& address, HostName answer, Clock::time_point expires);

  std::size_t size() const noexcept { return index_.size(); }

 private:
  struct Entry {
    netaddr::Address address;
    HostName answer;
    Clock::time_point expires;
  };
  std::size_t capacity_;
  std::list<Entry> entries_;  // the most recently used first
  std::unordered_map<netaddr::Address, std::list<Entry>::iterator, netaddr::AddressHash> index_;
};

}  // namespace dns
