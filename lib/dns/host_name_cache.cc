#include "lib/dns/host_name_cache.h"

namespace dns {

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
