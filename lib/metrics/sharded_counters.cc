#include "lib/metrics/sharded_counters.h"

#include <algorithm>
#include <new>

namespace metrics {

struct ShardedCounters::State {
  struct Shard {
    std::atomic<std::uint64_t>* values;
    bool in_use;
  };
  struct AlignedDelete {
    void operator()(std::atomic<std::uint64_t>* p) const noexcept { ::operator delete[](p, std::align_val_t(64)); }
  };

  mutable std::mutex mutex;
  std::vector<Shard> shards;  // under mutex
  std::vector<std::unique_ptr<std::atomic<std::uint64_t>[], AlignedDelete>> storage;
};

namespace {

std::atomic<std::uint64_t> next_id{1};

// The shards this thread holds, one per instance it has added to. The last one used
// is checked first: a thread normally adds to one instance only.
struct ThreadShards {
  struct Entry {
    std::uint64_t id;
    std::weak_ptr<ShardedCounters::State> state;
    std::atomic<std::uint64_t>* values;
  };
  std::vector<Entry> entries;

  // The thread ends: each shard whose instance still exists goes back to it.
  ~ThreadShards() {
    for (Entry& e : entries) {
      auto state = e.state.lock();
      if (!state) continue;
      std::lock_guard lock(state->mutex);
      for (auto& shard : state->shards)
        if (shard.values == e.values) shard.in_use = false;
    }
  }
};

thread_local ThreadShards thread_shards;

}  // namespace

ShardedCounters::ShardedCounters(std::size_t slots)
    : slots_(slots), id_(next_id.fetch_add(1, std::memory_order_relaxed)), state_(std::make_shared<State>()) {}

ShardedCounters::~ShardedCounters() = default;

std::atomic<std::uint64_t>* ShardedCounters::local() noexcept {
  for (const auto& e : thread_shards.entries)
    if (e.id == id_) {
      detail::last_shard = {id_, e.values};
      return e.values;
    }
  return attach();
}

// Takes a free shard, or a new one, for the calling thread.
std::atomic<std::uint64_t>* ShardedCounters::attach() noexcept {
  std::atomic<std::uint64_t>* values = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& shard : state_->shards)
      if (!shard.in_use) {
        shard.in_use = true;
        values = shard.values;
        break;
      }
    if (!values) {
      // Rounded up to whole cache lines, so the next shard starts on a line of its own.
      const std::size_t count = std::max<std::size_t>(8, (slots_ + 7) / 8 * 8);
      void* raw = ::operator new[](count * sizeof(std::atomic<std::uint64_t>), std::align_val_t(64));
      values = static_cast<std::atomic<std::uint64_t>*>(raw);
      for (std::size_t i = 0; i < count; ++i) new (&values[i]) std::atomic<std::uint64_t>(0);
      state_->storage.emplace_back(values);
      state_->shards.push_back({values, true});
    }
  }
  thread_shards.entries.push_back({id_, state_, values});
  detail::last_shard = {id_, values};
  return values;
}

std::uint64_t ShardedCounters::sum(std::size_t slot) const noexcept {
  std::lock_guard lock(state_->mutex);
  std::uint64_t total = 0;
  for (const auto& shard : state_->shards) total += shard.values[slot].load(std::memory_order_relaxed);
  return total;
}

std::vector<std::uint64_t> ShardedCounters::sums() const {
  std::vector<std::uint64_t> out(slots_);
  std::lock_guard lock(state_->mutex);
  for (const auto& shard : state_->shards)
    for (std::size_t i = 0; i < slots_; ++i) out[i] += shard.values[i].load(std::memory_order_relaxed);
  return out;
}

}  // namespace metrics
