// Sharded counters: counts kept per thread and summed when read, so no writer shares a cache line with another.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace metrics {

// A fixed number of counter slots. Each thread that adds gets a shard of its own (a
// separate, cache-line-aligned array of every slot), so an add is a plain load and
// store on memory no other thread writes: no lock, no atomic read-modify-write, no
// shared cache line. A reader sums the slot over all shards. A shard whose thread has
// ended is handed to the next thread that needs one, its counts kept, so counts never
// go down and threads that come and go (listener tasks) do not grow the set.
namespace detail {
// The shard the calling thread used last, and whose it is: the add of a thread that
// adds to one instance only (the normal case) finds its shard with one comparison.
struct LastShard {
  std::uint64_t id = 0;
  std::atomic<std::uint64_t>* values = nullptr;
};
inline thread_local LastShard last_shard;
}  // namespace detail

class ShardedCounters {
 public:
  explicit ShardedCounters(std::size_t slots);
  ~ShardedCounters();
  ShardedCounters(const ShardedCounters&) = delete;
  ShardedCounters& operator=(const ShardedCounters&) = delete;

  std::size_t size() const noexcept { return slots_; }

  // Adds `n` to `slot` (< size()) in the calling thread's shard. The first add of a
  // thread takes a lock once to find its shard; later adds take none.
  void add(std::size_t slot, std::uint64_t n = 1) noexcept {
    const detail::LastShard& last = detail::last_shard;
    std::atomic<std::uint64_t>& v = (last.id == id_ ? last.values : local())[slot];
    v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  // The sum of `slot` over every shard; counts added before the call by any thread
  // that has since synchronised with the caller are included. Thread-safe.
  std::uint64_t sum(std::size_t slot) const noexcept;
  // Every slot's sum, in slot order.
  std::vector<std::uint64_t> sums() const;

  struct State;

 private:
  std::atomic<std::uint64_t>* local() noexcept;
  std::atomic<std::uint64_t>* attach() noexcept;

  std::size_t slots_;
  std::uint64_t id_;  // unique for the process's life: a thread's cache cannot mistake a later instance for this one
  std::shared_ptr<State> state_;
};

}  // namespace metrics
