#include "lib/http/server/descriptor_budget.h"

#include <algorithm>
#include <cassert>

namespace http {

// Compare-and-swap rather than add-and-undo: a failed try that raised the count for a
// moment could make another fail, register, and miss the wake of the give() between.
bool DescriptorBudget::try_take(std::size_t headroom) noexcept {
  const std::size_t limit = limit_.load(std::memory_order_relaxed);
  std::size_t used = used_.load();
  do {
    if (used >= limit || limit - used <= headroom) return false;
  } while (!used_.compare_exchange_weak(used, used + 1));
  return true;
}

// The count drops before the waiters are looked at, and a waiter registers before it
// tries again (both sequentially consistent): either the give sees the waiter, or the
// waiter's try sees the descriptor given back.
void DescriptorBudget::give(std::size_t n) noexcept {
  [[maybe_unused]] const std::size_t before = used_.fetch_sub(n);
  assert(before >= n);
  if (waiting_.load() != 0) wake_all();
}

void DescriptorBudget::wake_all() {
  std::lock_guard lock(mutex_);
  for (auto& [who, wake] : waiters_) wake();
  waiters_.clear();
  waiting_.store(0);
}

bool DescriptorBudget::take_or_wait(std::size_t headroom, const void* who, std::function<void()> wake) {
  if (try_take(headroom)) return true;
  std::lock_guard lock(mutex_);
  auto same = [who](const auto& w) { return w.first == who; };
  std::erase_if(waiters_, same);
  waiters_.emplace_back(who, std::move(wake));
  waiting_.store(waiters_.size());
  if (!try_take(headroom)) return false;
  std::erase_if(waiters_, same);
  waiting_.store(waiters_.size());
  return true;
}

void DescriptorBudget::forget(const void* who) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiters_, [who](const auto& w) { return w.first == who; });
  waiting_.store(waiters_.size());
}

}  // namespace http
