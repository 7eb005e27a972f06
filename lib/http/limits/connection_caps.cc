#include "lib/http/limits/connection_caps.h"

#include <cassert>
#include <cstring>

#include "lib/http/limits/client_table.h"

namespace http::limits {

// The keyed hash of both halves: a seed drawn at random keeps a caller who picks its
// addresses from lining them up on one stripe or one bucket.
std::size_t ConnectionCaps::AddressHash::operator()(const netaddr::Address& a) const noexcept {
  std::uint64_t high, low;
  std::memcpy(&high, a.bytes.data(), 8);
  std::memcpy(&low, a.bytes.data() + 8, 8);
  return key_hash(low ^ key_hash(high, seed), seed);
}

ConnectionCaps::ConnectionCaps(ConnectionCapSettings settings, std::uint64_t seed)
    : settings_(std::move(settings)), hash_{seed} {
  assert(settings_.clients >= 1);
  if (settings_.per_client == 0) return;
  stripes_.reserve(stripe_count);
  for (std::size_t i = 0; i < stripe_count; ++i) stripes_.push_back(std::make_unique<Stripe>(seed));
}

// The hash's top bits pick the stripe; the map's buckets take its low bits.
ConnectionCaps::Stripe& ConnectionCaps::stripe_of(const netaddr::Address& address) noexcept {
  return *stripes_[hash_(address) >> 58];
}
static_assert(std::size_t{1} << (64 - 58) == 64);

void ConnectionCaps::refuse(Cap cap) noexcept {
  refused_[index(cap)].fetch_add(1, std::memory_order_relaxed);
  unreported_[index(cap)].fetch_add(1);  // before the caller's open_report(): see report()
}

// Compare-and-swap rather than add-and-undo: a count raised past the cap for a moment
// would refuse another connection that fits.
bool ConnectionCaps::admit(Hold& hold) noexcept {
  assert(!hold.total_);
  if (settings_.total == 0) return true;
  std::size_t held = total_.load(std::memory_order_relaxed);
  do {
    if (held >= settings_.total) {
      refuse(Cap::total);
      return false;
    }
  } while (!total_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  hold.caps_ = this;
  hold.total_ = true;
  return true;
}

bool ConnectionCaps::admit_client(Hold& hold, const netaddr::Address& client) {
  assert(!hold.client_);
  if (settings_.per_client == 0) return true;
  Stripe& stripe = stripe_of(client);
  {
    std::lock_guard lock(stripe.mutex);
    auto found = stripe.counts.find(client);
    if (found != stripe.counts.end() && found->second < settings_.per_client) {
      ++found->second;
    } else if (found == stripe.counts.end() && clients_.fetch_add(1, std::memory_order_relaxed) < settings_.clients) {
      stripe.counts.emplace(client, 1);
    } else {
      if (found == stripe.counts.end()) clients_.fetch_sub(1, std::memory_order_relaxed);
      refuse(Cap::per_client);
      return false;
    }
  }
  hold.caps_ = this;
  hold.client_ = true;
  hold.address_ = client;
  return true;
}

void ConnectionCaps::release(Hold& hold) noexcept {
  if (hold.total_) total_.fetch_sub(1, std::memory_order_relaxed);
  if (!hold.client_) return;
  Stripe& stripe = stripe_of(hold.address_);
  std::lock_guard lock(stripe.mutex);
  auto found = stripe.counts.find(hold.address_);
  assert(found != stripe.counts.end() && found->second > 0);
  if (--found->second != 0) return;
  stripe.counts.erase(found);
  clients_.fetch_sub(1, std::memory_order_relaxed);
}

// The window closes before the counts are taken (all sequentially consistent): a
// refusal that found the window still open is counted before it closed, so it is
// taken here; one that comes after opens the next window. None is lost.
std::vector<std::string> ConnectionCaps::report() {
  report_open_.store(false);
  std::vector<std::string> lines;
  for (Cap cap : {Cap::total, Cap::per_client}) {
    const std::uint64_t n = unreported_[index(cap)].exchange(0);
    if (n == 0) continue;
    const bool total = cap == Cap::total;
    lines.push_back("Refused " + std::to_string(n) + (n == 1 ? " connection" : " connections") + " over " +
                    (total ? settings_.total_name : settings_.per_client_name) + " " +
                    std::to_string(total ? settings_.total : settings_.per_client) + " in the last second");
  }
  return lines;
}

}  // namespace http::limits
