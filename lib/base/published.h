// Published<T>: a value replaced by one writer while many readers use it without locks.
#pragma once

#include <atomic>
#include <memory>

#include "lib/base/grace_period.h"

namespace base {

// Readers call get() and use the value until the end of their current piece of work
// (a request); they take no lock and touch no shared counter. The single writer calls
// replace(), which publishes the new value at once and frees the old one only after a
// grace period, so a reader always finishes with the value it started with.
template <class T>
class Published {
 public:
  Published() = default;
  explicit Published(std::unique_ptr<T> initial) : ptr_(initial.release()) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;
  ~Published() { delete ptr_.load(std::memory_order_relaxed); }

  // The current value, or nullptr before the first publish. Wait-free.
  T* get() const noexcept { return ptr_.load(std::memory_order_acquire); }

  // Publishes `next` and returns the previous value without waiting; the caller owns
  // it and must not free it before synchronize() has returned.
  std::unique_ptr<T> exchange(std::unique_ptr<T> next) noexcept {
    return std::unique_ptr<T>(ptr_.exchange(next.release(), std::memory_order_acq_rel));
  }

  // Publishes `next`, waits for the grace period and frees the previous value.
  void replace(std::unique_ptr<T> next) {
    std::unique_ptr<T> old = exchange(std::move(next));
    if (old) synchronize();
  }

 private:
  std::atomic<T*> ptr_{nullptr};
};

}  // namespace base
