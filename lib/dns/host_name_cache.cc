#include "lib/dns/host_name_cache.h"

#include <cstdint>
#include <cstring>

namespace dns {

// The halves folded and mixed by SplitMix64's finaliser: IPv4 addresses differ only
// in their last four bytes, which must reach the low bits.
std::size_t HostNameCache::Hash::operator()(const netaddr::Address& address) const noexcept {
  std::uint64_t high, low;
  std::memcpy(&high, address.bytes.data(), 8);
  std::memcpy(&low, address.bytes.data() + 8, 8);
  std::uint64_t h = low ^ (high * 0x9e3779b97f4a7c15u);
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9u;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebu;
  return static_cast<std::size_t>(h ^ (h >> 31));
}

const HostName* HostNameCache::find(const netaddr::Address& address, Clock::time_point now) {
  auto it = index_.find(address);
  if (it == index_.end()) return nullptr;
  if (it->second->expires <= now) {
    entries_.erase(it->second);
    index_.erase(it);
    return nullptr;
  }
  entries_.splice(entries_.begin(), entries_, it->second);
  return &it->second->answer;
}

void HostNameCache::keep(const netaddr::Address& address, HostName answer, Clock::time_point expires) {
  if (capacity_ == 0) return;
  if (auto it = index_.find(address); it != index_.end()) {
    it->second->answer = std::move(answer);
    it->second->expires = expires;
    entries_.splice(entries_.begin(), entries_, it->second);
    return;
  }
  if (index_.size() >= capacity_) {
    index_.erase(entries_.back().address);
    entries_.pop_back();
  }
  entries_.push_front(Entry{address, std::move(answer), expires});
  index_.emplace(address, entries_.begin());
}

}  // namespace dns
