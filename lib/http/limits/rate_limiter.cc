#include "lib/http/limits/rate_limiter.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <thread>

namespace http::limits {
namespace {

constexpr std::size_t max_stripes = 64;

std::uint64_t load_be64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
}

// The first `bits` bits of a 64-bit word, the rest cleared.
std::uint64_t keep_bits(std::uint64_t v, int bits) noexcept {
  return bits <= 0 ? 0 : bits >= 64 ? v : v & ~(~std::uint64_t{0} >> bits);
}

}  // namespace

void SpinLock::wait() noexcept {
  // The holder runs a few dozen instructions; a holder that lost its CPU is waited
  // for without burning it.
  for (int spins = 0; held_.exchange(true, std::memory_order_acquire); ++spins) {
    while (held_.load(std::memory_order_relaxed)) {
      if (++spins > 64) std::this_thread::yield();
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
}

RateLimiter::RateLimiter(RateLimitSettings settings, std::uint64_t seed)
    : settings_(std::move(settings)), bucket_(settings_.rate, settings_.burst), seed_(seed) {
  assert(settings_.table >= 1 && settings_.ipv6_prefix >= 1 && settings_.ipv6_prefix <= 128);
  const std::size_t stripes = std::bit_floor(std::min(settings_.table, max_stripes));
  stripe_shift_ = 64 - std::countr_zero(stripes);
  for (std::size_t i = 0; i < stripes; ++i)
    stripes_.push_back(std::make_unique<Stripe>(settings_.table / stripes, seed_));
}

std::uint64_t RateLimiter::key_of(const netaddr::Address& address) const noexcept {
  const std::uint64_t high = load_be64(address.bytes.data());
  const std::uint64_t low = load_be64(address.bytes.data() + 8);
  // An IPv4 client is its mapped form's second half (0000:ffff:a.b.c.d); a first half
  // of that shape belongs to IPv6 space reserved within ::/8, which no peer has.
  if (high == 0 && low >> 32 == 0xffff) return low;
  const int prefix = settings_.ipv6_prefix;
  if (prefix <= 64) return keep_bits(high, prefix);
  return high ^ key_hash(keep_bits(low, prefix - 64), seed_ ^ 0x9e3779b97f4a7c15ULL);
}

RateLimiter::Decision RateLimiter::admit(const netaddr::Address& client, std::uint64_t now) noexcept {
  if (!settings_.exempt.empty() && netaddr::contains(settings_.exempt, client)) [[unlikely]]
    return Decision{true, settings_.burst, 0};
  const std::uint64_t key = key_of(client);
  const std::uint64_t hash = key_hash(key, seed_);
  Stripe& stripe = *stripes_[stripe_shift_ == 64 ? 0 : hash >> stripe_shift_];
  std::lock_guard<SpinLock> guard(stripe.lock);
  const std::uint32_t entry = stripe.table.touch(key, hash);
  const Bucket::Decision d = bucket_.admit(stripe.table.tat(entry), now);
  if (!d.admitted) {
    ++stripe.refused;
    return Decision{false, 0, d.retry_after_ns};
  }
  stripe.table.set_tat(entry, d.tat);
  return Decision{true, d.available, 0};
}

std::size_t RateLimiter::clients() const {
  std::size_t n = 0;
  for (const auto& s : stripes_) {
    std::lock_guard<SpinLock> guard(s->lock);
    n += s->table.size();
  }
  return n;
}

std::uint64_t RateLimiter::refused() const {
  std::uint64_t n = 0;
  for (const auto& s : stripes_) {
    std::lock_guard<SpinLock> guard(s->lock);
    n += s->refused;
  }
  return n;
}

std::size_t RateLimiter::table_bytes() const {
  std::size_t n = 0;
  for (const auto& s : stripes_) n += s->table.bytes() + sizeof(Stripe);
  return n;
}

}  // namespace http::limits
