#include "lib/http/server/connection_set.h"

#include <utility>

#include "lib/base/memory_return.h"

namespace http {

void ConnectionCount::add() {
  std::lock_guard lock(mutex_);
  ++live_;
}

void ConnectionCount::remove() {
  // Notifying under the lock lets the waiter destroy this object as soon as it wakes.
  std::lock_guard lock(mutex_);
  if (--live_ == 0) none_.notify_all();
}

void ConnectionCount::wait_for_none() {
  std::unique_lock lock(mutex_);
  none_.wait(lock, [this] { return live_ == 0; });
}

bool ConnectionCount::wait_for_none_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return none_.wait_until(lock, deadline, [this] { return live_ == 0; });
}

TrackedConnection::TrackedConnection(ConnectionSet& set, ConnectionTicket ticket)
    : set_(set), next_(set.head_), ticket_(std::move(ticket)) {
  if (next_) next_->prev_ = this;
  set.head_ = this;
}

TrackedConnection::~TrackedConnection() {
  if (prev_)
    prev_->next_ = next_;
  else
    set_.head_ = next_;
  if (next_) next_->prev_ = prev_;
  // What the connection held may sit in a worker's arena; the trim gives it back
  // once a burst of closes is over.
  base::return_free_memory_soon();
}

void ConnectionSet::begin_shutdown() {
  shutting_down_ = true;
  for (TrackedConnection* c = head_; c != nullptr;) {
    TrackedConnection* next = c->next_;  // on_shutdown closes sockets but destroys nothing
    c->on_shutdown();
    c = next;
  }
}

}  // namespace http
