// ConnectionCaps: the connections the public listeners hold, in all and per client address, against their caps.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/netaddr/address.h"

namespace http::limits {

enum class Cap { total, per_client };

struct ConnectionCapSettings {
  std::size_t total = 0;       // connections of every listener sharing the caps together; 0: no cap
  std::size_t per_client = 0;  // connections of one client address; 0: no cap
  // Client addresses the per-client count may hold at once (each holds at least one
  // connection): at least 1. A connection of a new address past it is refused as
  // over the per-client cap, for the count could not hold it.
  std::size_t clients = 1 << 20;
  // How the report lines name the caps (the caller's flag names).
  std::string total_name = "the connection cap";
  std::string per_client_name = "the per-client connection cap";
};

// Thread-safe. The total is one atomic count; the per-client counts sit in a table
// split into 64 stripes by a keyed hash of the address, each under its own lock, and
// an address leaves it with its last connection, so the table holds only addresses
// that hold connections. Touched when a connection is admitted and when it ends,
// never per request. Every listener that shares the object counts against the same
// caps, an instance draining after a reload included, as long as its connections live.
class ConnectionCaps {
 public:
  ConnectionCaps(ConnectionCapSettings settings, std::uint64_t seed);
  ConnectionCaps(const ConnectionCaps&) = delete;
  ConnectionCaps& operator=(const ConnectionCaps&) = delete;

  // What one connection holds of the caps, given back when the object goes. Move-only;
  // the caps outlive it.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept
        : caps_(std::exchange(other.caps_, nullptr)),
          total_(std::exchange(other.total_, false)),
          client_(std::exchange(other.client_, false)),
          address_(other.address_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (caps_) caps_->release(*this);
    }

   private:
    friend class ConnectionCaps;
    ConnectionCaps* caps_ = nullptr;
    bool total_ = false;
    bool client_ = false;
    netaddr::Address address_{};
  };

  // Counts one more connection against the total cap into `hold` (nothing to count
  // without that cap): false, with nothing counted and the refusal counted, when the
  // cap's connections are all held. Once per hold.
  bool admit(Hold& hold) noexcept;
  // Counts the connection of `hold` against the per-client cap of `client` (nothing
  // without that cap): false, with nothing more counted and the refusal counted, when
  // the address holds its cap's connections already. Once per hold.
  bool admit_client(Hold& hold, const netaddr::Address& client);

  // Opens a report window after a refusal: true for the caller that opened it, which
  // is to call report() about a second later. Until then further refusals join the
  // window.
  bool open_report() noexcept { return !report_open_.exchange(true); }
  // Closes the window: one line per cap that refused connections since the last
  // report ("Refused 3 connections over NAME 100 in the last second"), none when
  // none did.
  std::vector<std::string> report();

  const ConnectionCapSettings& settings() const noexcept { return settings_; }
  // Connections refused over `cap` since start.
  std::uint64_t refused(Cap cap) const noexcept { return refused_[index(cap)].load(std::memory_order_relaxed); }
  // Connections counted against the total cap, and addresses the per-client table holds.
  std::size_t connections() const noexcept { return total_.load(std::memory_order_relaxed); }
  std::size_t clients() const noexcept { return clients_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t stripe_count = 64;
  static constexpr std::size_t index(Cap cap) noexcept { return cap == Cap::total ? 0 : 1; }

  struct AddressHash {
    std::uint64_t seed;
    std::size_t operator()(const netaddr::Address& a) const noexcept;
  };
  struct alignas(64) Stripe {
    explicit Stripe(std::uint64_t seed) : counts(0, AddressHash{seed}) {}
    std::mutex mutex;
    std::unordered_map<netaddr::Address, std::uint32_t, AddressHash> counts;
  };

  void refuse(Cap cap) noexcept;
  void release(Hold& hold) noexcept;
  Stripe& stripe_of(const netaddr::Address& address) noexcept;

  const ConnectionCapSettings settings_;
  const AddressHash hash_;
  std::atomic<std::size_t> total_{0};
  std::atomic<std::size_t> clients_{0};
  std::array<std::atomic<std::uint64_t>, 2> refused_{};
  std::array<std::atomic<std::uint64_t>, 2> unreported_{};
  std::atomic<bool> report_open_{false};
  std::vector<std::unique_ptr<Stripe>> stripes_;
};

}  // namespace http::limits
