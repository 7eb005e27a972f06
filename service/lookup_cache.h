// LookupCache: a worker's recent lookup results, by address and database generation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/netaddr/address.h"
#include "lib/netaddr/address_hash.h"

namespace korvel::service {

// A direct-mapped table of `entries` slots: an address has one slot, chosen by a hash
// of its bytes, and a new result there replaces the one before. A slot answers only
// for the address and the generation (models::Databases::generation) it was filled with, so a
// reload makes every slot miss. Its storage is made once, when it is sized; finding
// and keeping allocate nothing. One table a thread: not thread-safe.
template <class Record>
class LookupCache {
 public:
  // Empties the table and gives it `entries` slots (0: a table that keeps nothing).
  void resize(std::size_t entries) {
    slots_.assign(entries, Slot{});
    slots_.shrink_to_fit();
  }
  std::size_t size() const noexcept { return slots_.size(); }

  // The record kept for `address` in `generation` (not 0), or nullptr.
  const Record* find(const netaddr::Address& address, std::uint64_t generation) const noexcept {
    if (slots_.empty()) return nullptr;
    const Slot& slot = slots_[index(address)];
    return slot.generation == generation && slot.address == address ? &slot.record : nullptr;
  }

  // Keeps `record` for `address` in `generation` (which must not be 0).
  void keep(const netaddr::Address& address, std::uint64_t generation, const Record& record) {
    if (slots_.empty()) return;
    Slot& slot = slots_[index(address)];
    slot.address = address;
    slot.generation = generation;
    slot.record = record;
  }

 private:
  struct Slot {
    netaddr::Address address;
    std::uint64_t generation = 0;  // 0: empty
    Record record;
  };

  std::size_t index(const netaddr::Address& address) const noexcept {
    return netaddr::AddressHash{}(address) % slots_.size();
  }

  std::vector<Slot> slots_;
};

}  // namespace korvel::service
