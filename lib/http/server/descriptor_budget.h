// Descriptor budget: how many descriptors the connections and server instances of a process may hold, so that a reserve
// stays free.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace http {

// A count of the descriptors taken against a limit (the process's open-files limit
// less what it held when serving began). A listener takes one before each accept
// and stops accepting while none is left above its headroom, so the descriptors of
// the headroom stay free for what must never fail for want of one: a reload's
// database files, the admin listener, the log. Thread-safe; lock-free but for the
// waiters, which are touched only when a listener pauses.
class DescriptorBudget {
 public:
  explicit DescriptorBudget(std::size_t limit = SIZE_MAX) noexcept : limit_(limit) {}
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // Sets the limit; before anything is taken.
  void set_limit(std::size_t limit) noexcept { limit_.store(limit, std::memory_order_relaxed); }
  std::size_t limit() const noexcept { return limit_.load(std::memory_order_relaxed); }
  std::size_t used() const noexcept { return used_.load(); }

  // Takes one descriptor when more than `headroom` stay free after it; false (and
  // nothing taken) otherwise.
  bool try_take(std::size_t headroom) noexcept;
  // Takes `n` whatever is left: descriptors that are already open or must be opened.
  void hold(std::size_t n) noexcept { used_.fetch_add(n); }
  // Gives `n` back and wakes every waiter.
  void give(std::size_t n = 1) noexcept;

  // try_take(headroom), or, when it fails, registers `wake` under `who` (replacing an
  // earlier registration of it): it is called once, on the thread of the next give(),
  // unless forget(who) comes first. `wake` must not block or call back into the budget.
  bool take_or_wait(std::size_t headroom, const void* who, std::function<void()> wake);
  // Unregisters `who`; once it returns, its `wake` is neither called nor running.
  void forget(const void* who);

  // One descriptor taken, given back when the object goes. Move-only.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(DescriptorBudget* budget) noexcept : budget_(budget) {}
    Slot(Slot&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
      std::swap(budget_, other.budget_);
      return *this;
    }
    ~Slot() {
      if (budget_) budget_->give();
    }

   private:
    DescriptorBudget* budget_ = nullptr;
  };

 private:
  void wake_all();

  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> waiting_{0};  // waiters_.size(), read without the lock
  std::mutex mutex_;
  std::vector<std::pair<const void*, std::function<void()>>> waiters_;
};

}  // namespace http
