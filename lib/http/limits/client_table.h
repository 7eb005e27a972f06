// ClientTable: a bounded map from client keys to their buckets' TATs, forgetting the least recently seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace http::limits {

// The hash of a client key under `seed` (the finaliser of MurmurHash3, a bijection
// that spreads every bit of the key over the word): a seed drawn at random keeps a
// caller who picks its addresses from lining them up on one chain.
constexpr std::uint64_t key_hash(std::uint64_t key, std::uint64_t seed) noexcept {
  std::uint64_t h = key ^ seed;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

// Holds at most `capacity` entries of 28 bytes (a 64-bit key, a 64-bit TAT and three
// 32-bit links: the recency list and the hash chain) and one 32-bit chain head for
// every one to two entries: at most 32 bytes an entry in all, allocated at
// construction. A new key takes the place of the least recently seen one once the
// table is full. The low bits of key_hash(key, seed) pick a key's chain. Not
// thread-safe: one owner, or one lock.
class ClientTable {
 public:
  // `capacity` from 1 to 2^31.
  ClientTable(std::size_t capacity, std::uint64_t seed);

  // The entry of `key`, whose key_hash under the table's seed is `hash`, made the most
  // recently seen: found, or made with TAT 0 (in place of the least recently seen
  // entry when the table is full). Valid until the next call.
  std::uint32_t touch(std::uint64_t key, std::uint64_t hash) noexcept;
  std::uint64_t tat(std::uint32_t entry) const noexcept;
  void set_tat(std::uint32_t entry, std::uint64_t tat) noexcept;

  std::size_t size() const noexcept { return used_; }
  std::size_t capacity() const noexcept { return entries_.size(); }
  // The bytes the table holds for its entries and chain heads.
  std::size_t bytes() const noexcept;
  // The keys from the most recently seen to the least, for tests.
  std::vector<std::uint64_t> keys_by_recency() const;

 private:
  static constexpr std::uint32_t none = 0xffffffff;

  // Packed to 28 bytes: the 64-bit fields as pairs of halves keep the alignment at 4.
  struct Entry {
    std::uint32_t key[2];
    std::uint32_t tat[2];
    std::uint32_t newer, older;  // the recency list
    std::uint32_t chain;         // the next entry of the same chain
  };
  static_assert(sizeof(Entry) == 28);

  static std::uint64_t join(const std::uint32_t (&half)[2]) noexcept {
    return std::uint64_t{half[0]} | std::uint64_t{half[1]} << 32;
  }
  static void split(std::uint32_t (&half)[2], std::uint64_t v) noexcept {
    half[0] = static_cast<std::uint32_t>(v);
    half[1] = static_cast<std::uint32_t>(v >> 32);
  }
  void unlink_recency(std::uint32_t e) noexcept;
  void push_newest(std::uint32_t e) noexcept;
  void unlink_chain(std::uint32_t e, std::uint64_t hash) noexcept;

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> heads_;  // a power of two, at most the capacity
  std::uint64_t mask_;
  std::uint64_t seed_;
  std::uint32_t used_ = 0;
  std::uint32_t newest_ = none, oldest_ = none;
};

}  // namespace http::limits
