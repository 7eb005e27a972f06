#include "lib/http/server/held_memory.h"

#include <algorithm>
#include <bit>
#include <boost/asio/post.hpp>
#include <cassert>
#include <thread>

namespace http {

struct HeldMemory::Worker {
  std::thread::id thread;
  boost::asio::any_io_executor executor;
  std::int64_t exact = 0;      // what the worker's accounts hold
  std::int64_t published = 0;  // of it, what the total counts
  Account* oldest = nullptr;   // the accounts of a step or more, in the order they reached a step
  Account* newest = nullptr;
};

namespace {

std::atomic<std::uint64_t> next_serial{1};

// The worker the calling thread found last, and of which HeldMemory.
struct CachedWorker {
  std::uint64_t serial = 0;
  HeldMemory::Worker* worker = nullptr;
};
thread_local CachedWorker cached;

// The size class of `bytes`: -1 below a step, then 0 up to two steps, 1 up to four, ...
int class_of(std::size_t bytes) noexcept {
  if (bytes < HeldMemory::step) return -1;
  const int c = static_cast<int>(std::bit_width(bytes / HeldMemory::step)) - 1;
  return std::min(c, static_cast<int>(HeldMemory::classes) - 1);
}

// The fewest bytes an account of class `c` holds.
std::int64_t class_floor(std::size_t c) noexcept { return static_cast<std::int64_t>(HeldMemory::step << c); }

}  // namespace

HeldMemory::HeldMemory(std::size_t limit) : limit_(limit), serial_(next_serial.fetch_add(1)) {}

HeldMemory::~HeldMemory() = default;

std::size_t HeldMemory::total() const noexcept {
  return static_cast<std::size_t>(std::max<std::int64_t>(0, total_.load(std::memory_order_relaxed)));
}

HeldMemory::Worker* HeldMemory::worker_of_this_thread(const boost::asio::any_io_executor& executor) {
  if (cached.serial == serial_) return cached.worker;
  std::lock_guard lock(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  auto found = std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w->thread == self; });
  if (found == workers_.end()) {
    workers_.push_back(std::make_unique<Worker>());
    workers_.back()->thread = self;
    workers_.back()->executor = executor;
    found = workers_.end() - 1;
  }
  cached = {serial_, found->get()};
  return found->get();
}

HeldMemory::Account::Account(HeldMemory* memory, Holder& holder, const boost::asio::any_io_executor& executor)
    : memory_(memory), holder_(holder) {
  if (memory_ && memory_->limit_ > 0) worker_ = memory_->worker_of_this_thread(executor);
}

void HeldMemory::Account::close() noexcept {
  if (!worker_) return;
  update(0);
  worker_ = nullptr;
}

void HeldMemory::Account::update(std::size_t bytes) noexcept {
  Worker& w = *worker_;
  w.exact += static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(held_);
  held_ = bytes;
  if (const int c = class_of(bytes); c != class_) {
    if (class_ >= 0) memory_->class_counts_[static_cast<std::size_t>(class_)].fetch_sub(1, std::memory_order_relaxed);
    if (c >= 0) memory_->class_counts_[static_cast<std::size_t>(c)].fetch_add(1, std::memory_order_relaxed);
    if (class_ < 0) {  // reached a step: the newest of the worker's list
      prev_ = w.newest;
      (prev_ ? prev_->next_ : w.oldest) = this;
      w.newest = this;
    } else if (c < 0) {
      (prev_ ? prev_->next_ : w.oldest) = next_;
      (next_ ? next_->prev_ : w.newest) = prev_;
      prev_ = next_ = nullptr;
    }
    class_ = c;
  }
  // A tally that swings around one figure (a request answered and sent) stays put.
  const std::int64_t moved = w.exact - w.published;
  if (moved >= static_cast<std::int64_t>(step) || -moved >= static_cast<std::int64_t>(step)) {
    w.published = w.exact;
    memory_->publish(moved);
  }
}

void HeldMemory::publish(std::int64_t delta) noexcept {
  const std::int64_t total = total_.fetch_add(delta, std::memory_order_relaxed) + delta;
  // Only growth crosses the limit: a worker that lets go (or stops) starts nothing.
  if (delta < 0 || total <= static_cast<std::int64_t>(limit_) || sweeping_.exchange(true, std::memory_order_acq_rel))
    return;
  begin_sweep(total);
}

void HeldMemory::begin_sweep(std::int64_t total) {
  const std::int64_t excess = total - static_cast<std::int64_t>(limit_ / 4 * 3);
  int smallest = 0;
  std::int64_t freed = 0;
  for (std::size_t c = classes; c-- > 0;) {
    freed += class_counts_[c].load(std::memory_order_relaxed) * class_floor(c);
    if (freed >= excess) {
      smallest = static_cast<int>(c);
      break;
    }
  }
  to_free_.store(excess, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  sweeps_left_.store(workers_.size(), std::memory_order_relaxed);
  for (const auto& w : workers_)
    boost::asio::post(w->executor, [this, worker = w.get(), smallest] {
      sweep(*worker, smallest);
      if (sweeps_left_.fetch_sub(1, std::memory_order_acq_rel) == 1) end_sweep();
    });
}

// Connections go on growing while a sweep goes round the workers, more than it
// frees when many grow at once: while the total is still past the limit, the last
// worker of one sweep begins the next, from the total of that moment. Not when no
// account is of a step or more: what is past the limit is held below a step, which
// no sweep frees, and sweeps would go round the workers without end; the next
// growth by a step begins one.
void HeldMemory::end_sweep() {
  const std::int64_t total = total_.load(std::memory_order_relaxed);
  const bool sweepable = std::any_of(class_counts_.begin(), class_counts_.end(),
                                     [](const auto& count) { return count.load(std::memory_order_relaxed) > 0; });
  if (total > static_cast<std::int64_t>(limit_) && sweepable)
    begin_sweep(total);
  else
    sweeping_.store(false, std::memory_order_release);
}

void HeldMemory::sweep(Worker& worker, int smallest_class) noexcept {
  for (Account* a = worker.oldest; a;) {
    Account* next = a->next_;  // let_go takes `a` off the list
    if (a->class_ > smallest_class) let_go(*a);
    a = next;
  }
  for (Account* a = worker.oldest; a && to_free_.load(std::memory_order_relaxed) > 0;) {
    Account* next = a->next_;
    if (a->class_ == smallest_class) let_go(*a);
    a = next;
  }
}

void HeldMemory::let_go(Account& account) noexcept {
  to_free_.fetch_sub(static_cast<std::int64_t>(account.held_), std::memory_order_relaxed);
  let_go_.fetch_add(1, std::memory_order_relaxed);
  account.close();
  account.holder_.let_go();
}

}  // namespace http
