// Held memory: a process-wide bound on the bytes that connections hold for peers that do not read them.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace http {

// What a connection holds for its peer (its unsent responses and the requests kept
// with them) is counted in an Account, on the connection's worker. Each worker sums
// its accounts exactly in a tally of its own and moves that into the process's total
// only when it has changed by a step (64 KiB) since it last did: a request writes no
// shared memory, and the total is never further than a step per worker from the sum.
//
// Past the limit, the accounts that hold the most, longest, let go (their holders
// close their connections) until the total would be back at three quarters of the
// limit. Which ones, without a lock or a list across workers:
// - each account sits in a size class (a step to two steps, two to four, ... doubling;
//   the last class open-ended), and the process counts the accounts of each class,
//   written only when an account changes class;
// - the worker whose step takes the total past the limit computes the excess, picks
//   from the counts the largest class `c` whose accounts and those of every larger
//   class would free it, and posts a sweep to every worker;
// - each worker lets go of every account of a class above `c`, then of class `c`,
//   oldest holding first (each worker keeps its accounts of a step or more in the
//   order they reached a step), while the excess not yet freed, shared by all
//   sweeps, is above zero.
// Across workers the order is kept per class only, so a sweep may free a little more
// than the excess; never less, unless accounts below a step hold it. While one sweep
// runs, no other begins; when it ends with the total still past the limit (the
// connections grew meanwhile), the next begins at once, unless no account is of a
// step or more (then the next growth by a step begins one).
class HeldMemory {
 public:
  static constexpr std::size_t step = 64 * 1024;
  static constexpr std::size_t classes = 8;  // a step and more, ..., 128 steps and more

  // What an account belongs to. let_go() is called on the account's worker, once,
  // after its account has stopped counting (Account::close): the holder ends the
  // connection. Must not destroy any account.
  class Holder {
   public:
    virtual void let_go() noexcept = 0;

   protected:
    ~Holder() = default;
  };

  struct Worker;

  // The bytes one connection holds. Created, set and destroyed on the connection's
  // worker thread, whose executor `executor` is (sweeps run there).
  class Account {
   public:
    // Counts nothing when `memory` is nullptr or has no limit.
    Account(HeldMemory* memory, Holder& holder, const boost::asio::any_io_executor& executor);
    ~Account() { close(); }
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // The connection holds `bytes` now. Cheap when nothing changed; does nothing once
    // the account is closed.
    void set(std::size_t bytes) noexcept {
      if (worker_ && bytes != held_) update(bytes);
    }
    std::size_t held() const noexcept { return held_; }
    // Counts nothing more: what it held leaves the totals now.
    void close() noexcept;

   private:
    friend class HeldMemory;
    void update(std::size_t bytes) noexcept;

    HeldMemory* memory_;
    Worker* worker_ = nullptr;  // nullptr: counts nothing
    Holder& holder_;
    std::size_t held_ = 0;
    int class_ = -1;  // below a step: in no class
    Account* prev_ = nullptr;
    Account* next_ = nullptr;  // the worker's accounts of a step or more, oldest first
  };

  // A bound of `limit` bytes; 0 sets none (and accounts count nothing).
  explicit HeldMemory(std::size_t limit);
  ~HeldMemory();
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;

  std::size_t limit() const noexcept { return limit_; }
  // The bytes held, within a step per worker. Any thread.
  std::size_t total() const noexcept;
  // The accounts that have let go. Any thread.
  std::uint64_t let_go_count() const noexcept { return let_go_.load(std::memory_order_relaxed); }

 private:
  // The worker of the calling thread, registered with `executor` at its first account.
  Worker* worker_of_this_thread(const boost::asio::any_io_executor& executor);
  // A worker's tally moved by `delta` into the total.
  void publish(std::int64_t delta) noexcept;
  void begin_sweep(std::int64_t total);
  void end_sweep();
  void sweep(Worker& worker, int smallest_class) noexcept;
  void let_go(Account& account) noexcept;

  const std::size_t limit_;
  const std::uint64_t serial_;  // tells a thread's cached worker of this object from one of an earlier
  std::atomic<std::int64_t> total_{0};
  std::array<std::atomic<std::int64_t>, classes> class_counts_{};
  std::atomic<bool> sweeping_{false};
  std::atomic<std::size_t> sweeps_left_{0};  // workers whose sweep has not run yet
  std::atomic<std::int64_t> to_free_{0};     // the excess the running sweep has not freed yet
  std::atomic<std::uint64_t> let_go_{0};
  std::mutex mutex_;  // guards workers_: taken at a thread's first account and by a sweep's start
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace http
