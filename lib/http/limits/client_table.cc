#include "lib/http/limits/client_table.h"

#include <bit>
#include <cassert>

namespace http::limits {

ClientTable::ClientTable(std::size_t capacity, std::uint64_t seed)
    : entries_(capacity), heads_(std::bit_floor(capacity), none), mask_(heads_.size() - 1), seed_(seed) {
  assert(capacity >= 1 && capacity <= std::size_t{1} << 31);
}

std::size_t ClientTable::bytes() const noexcept {
  return entries_.capacity() * sizeof(Entry) + heads_.capacity() * sizeof(std::uint32_t);
}

std::uint64_t ClientTable::tat(std::uint32_t e) const noexcept { return join(entries_[e].tat); }
void ClientTable::set_tat(std::uint32_t e, std::uint64_t tat) noexcept { split(entries_[e].tat, tat); }

void ClientTable::unlink_recency(std::uint32_t e) noexcept {
  Entry& entry = entries_[e];
  (entry.newer == none ? newest_ : entries_[entry.newer].older) = entry.older;
  (entry.older == none ? oldest_ : entries_[entry.older].newer) = entry.newer;
}

void ClientTable::push_newest(std::uint32_t e) noexcept {
  Entry& entry = entries_[e];
  entry.newer = none;
  entry.older = newest_;
  (newest_ == none ? oldest_ : entries_[newest_].newer) = e;
  newest_ = e;
}

void ClientTable::unlink_chain(std::uint32_t e, std::uint64_t hash) noexcept {
  std::uint32_t* link = &heads_[hash & mask_];
  while (*link != e) {
    assert(*link != none);
    link = &entries_[*link].chain;
  }
  *link = entries_[e].chain;
}

std::uint32_t ClientTable::touch(std::uint64_t key, std::uint64_t hash) noexcept {
  assert(hash == key_hash(key, seed_));
  std::uint32_t& head = heads_[hash & mask_];
  for (std::uint32_t e = head; e != none; e = entries_[e].chain) {
    if (join(entries_[e].key) != key) continue;
    if (e != newest_) {
      unlink_recency(e);
      push_newest(e);
    }
    return e;
  }
  std::uint32_t e;
  if (used_ < entries_.size()) {
    e = used_++;
  } else {
    // The least recently seen entry leaves its recency list and its chain.
    e = oldest_;
    unlink_recency(e);
    unlink_chain(e, key_hash(join(entries_[e].key), seed_));
  }
  Entry& entry = entries_[e];
  split(entry.key, key);
  split(entry.tat, 0);
  entry.chain = head;
  head = e;
  push_newest(e);
  return e;
}

std::vector<std::uint64_t> ClientTable::keys_by_recency() const {
  std::vector<std::uint64_t> out;
  for (std::uint32_t e = newest_; e != none; e = entries_[e].older) out.push_back(join(entries_[e].key));
  return out;
}

}  // namespace http::limits
