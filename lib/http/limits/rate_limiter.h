// RateLimiter: one token bucket per client address, shared by every worker, in a bounded table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/http/limits/client_table.h"
#include "lib/http/limits/rate.h"
#include "lib/netaddr/address.h"
#include "lib/netaddr/prefix.h"

namespace http::limits {

struct RateLimitSettings {
  Rate rate;                            // count at least 1
  std::uint64_t burst = 1;              // tokens a full bucket holds, at least 1
  std::size_t table = 1;                // clients remembered, at least 1
  int ipv6_prefix = 64;                 // IPv6 clients are counted by this prefix, 1 to 128
  std::vector<netaddr::Prefix> exempt;  // never limited
};

// Thread-safe. The table is split into stripes (a power of two, at most 64 and at most
// the table's size), each with its own lock and table of size / stripes entries, so
// the entries never exceed the table's size; a client's stripe follows from its key's
// hash, so all its requests, on whatever worker, count against one bucket. A stripe
// forgets its least recently seen client first.
//
// Why striped locks rather than a shard per worker: a client's connections are spread
// over the workers (each accepted connection goes to the next one), so shards per
// worker would each need a share of every client's tokens, which is lost or late when
// the client moves on; one bucket per client is exact. An uncontended lock costs one
// atomic exchange and one store on a line only the stripe's users write, and 64
// stripes make two workers meeting on one rare.
// A lock of one byte for a stripe: the section it guards is a few dozen instructions,
// where std::mutex's calls into the C library cost as much again.
class SpinLock {
 public:
  void lock() noexcept {
    if (held_.exchange(true, std::memory_order_acquire)) [[unlikely]]
      wait();
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  void wait() noexcept;
  std::atomic<bool> held_{false};
};

class RateLimiter {
 public:
  explicit RateLimiter(RateLimitSettings settings, std::uint64_t seed);

  struct Decision {
    bool admitted = true;
    std::uint64_t available = 0;       // requests the client may still make at once
    std::uint64_t retry_after_ns = 0;  // when refused: until a request is admitted again
  };

  // The decision for a request of `client` at `now` (nanoseconds on a monotonic
  // clock, never going back): an exempt client is always admitted (with the burst
  // available). An IPv4 client is counted by its address, an IPv6 one by its
  // ipv6_prefix first bits.
  Decision admit(const netaddr::Address& client, std::uint64_t now) noexcept;

  // The client key of `address`: exact for IPv4 and for IPv6 prefixes up to /64; a
  // longer prefix folds its second half into the first with the key hash.
  std::uint64_t key_of(const netaddr::Address& address) const noexcept;

  const RateLimitSettings& settings() const noexcept { return settings_; }
  // Figures summed over the stripes (each read under its lock).
  std::size_t clients() const;
  std::uint64_t refused() const;
  std::size_t table_bytes() const;

 private:
  struct alignas(64) Stripe {
    Stripe(std::size_t capacity, std::uint64_t seed) : table(capacity, seed) {}
    mutable SpinLock lock;
    ClientTable table;
    std::uint64_t refused = 0;
  };

  RateLimitSettings settings_;
  Bucket bucket_;
  std::uint64_t seed_;
  int stripe_shift_;  // 64 - log2(stripes); the hash's top bits pick the stripe
  std::vector<std::unique_ptr<Stripe>> stripes_;
};

}  // namespace http::limits
