// Connection set: the live connections of one server instance, for its graceful shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

#include "lib/http/limits/connection_caps.h"
#include "lib/http/server/descriptor_budget.h"

namespace http {

// How many connections of an instance are alive, across threads, so that the
// shutdown can wait until none is left. Touched once per connection, never per request.
class ConnectionCount {
 public:
  void add();
  void remove();
  // Blocks until the count is zero.
  void wait_for_none();
  // Blocks until the count is zero or `deadline` has passed; true when it is zero.
  bool wait_for_none_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable none_;
  std::size_t live_ = 0;
};

// One counted connection: taken when the connection is accepted and given back when
// its last object goes away, even if its coroutine never ran, with the descriptor it
// took from the process's budget and what it holds of the connection caps, if any.
// Move-only.
class ConnectionTicket {
 public:
  explicit ConnectionTicket(ConnectionCount& count, DescriptorBudget::Slot slot = {},
                            limits::ConnectionCaps::Hold hold = {})
      : count_(&count), slot_(std::move(slot)), hold_(std::move(hold)) {
    count.add();
  }
  ConnectionTicket(ConnectionTicket&& other) noexcept
      : count_(std::exchange(other.count_, nullptr)), slot_(std::move(other.slot_)), hold_(std::move(other.hold_)) {}
  ConnectionTicket& operator=(ConnectionTicket&&) = delete;
  ~ConnectionTicket() {
    if (count_) count_->remove();
  }

  // For a cap counted once the connection's client is known (behind a PROXY header).
  limits::ConnectionCaps::Hold& caps_hold() noexcept { return hold_; }

 private:
  ConnectionCount* count_;
  DescriptorBudget::Slot slot_;
  limits::ConnectionCaps::Hold hold_;
};

class ConnectionSet;

// A connection registered with the set of its worker for its whole life. Created,
// used and destroyed on that worker's thread.
class TrackedConnection {
 public:
  TrackedConnection(const TrackedConnection&) = delete;
  TrackedConnection& operator=(const TrackedConnection&) = delete;

  // Called on the worker when the instance begins to shut down, or at once when the
  // connection starts after that: an idle connection closes now, a busy one after its
  // current response.
  virtual void on_shutdown() = 0;

 protected:
  TrackedConnection(ConnectionSet& set, ConnectionTicket ticket);
  virtual ~TrackedConnection();
  ConnectionSet& connection_set() const noexcept { return set_; }

 private:
  friend class ConnectionSet;
  ConnectionSet& set_;
  TrackedConnection* prev_ = nullptr;
  TrackedConnection* next_ = nullptr;
  ConnectionTicket ticket_;  // last member: the count drops only when all else is gone
};

// The connections of one instance on one worker; used only on that worker's thread.
class ConnectionSet {
 public:
  // `instance_shutting_down` is set by the shutdown before it reaches the workers, so
  // that a response built meanwhile already says the connection closes.
  explicit ConnectionSet(const std::atomic<bool>& instance_shutting_down)
      : instance_shutting_down_(instance_shutting_down) {}
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  bool shutting_down() const noexcept {
    return shutting_down_ || instance_shutting_down_.load(std::memory_order_relaxed);
  }
  // Marks the set as shutting down and calls on_shutdown() of every connection.
  void begin_shutdown();

 private:
  friend class TrackedConnection;
  const std::atomic<bool>& instance_shutting_down_;
  TrackedConnection* head_ = nullptr;
  bool shutting_down_ = false;
};

}  // namespace http
