#include "lib/http/server/worker_pool.h"

#include <sched.h>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/post.hpp>
#include <latch>

#include "lib/base/fd_write.h"

namespace http {

std::size_t affinity_cpu_count() noexcept {
  // sched_getaffinity honours taskset and cgroup pinning; hardware_concurrency does not.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) threads = affinity_cpu_count();
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    // The reactor (epoll and eventfd descriptors) is otherwise made when the first
    // connection arrives; out of descriptors then, that would throw on the worker and
    // end the process instead of refusing one connection.
    (void)boost::asio::use_service<boost::asio::detail::reactor>(workers_.back()->context);
  }
  for (auto& w : workers_)
    w->thread = std::thread([ctx = &w->context] {
      // Workers write an access-log line per request: SIGPIPE stays blocked here so
      // that a closed log pipe costs no signal-mask calls per line (base::write_fully).
      base::block_sigpipe_in_this_thread();
      ctx->run();
    });
}

WorkerPool::~WorkerPool() { stop(); }

std::size_t WorkerPool::next_index() noexcept {
  return next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
}

void WorkerPool::synchronize() {
  if (stopped_) return;
  std::latch passed(static_cast<std::ptrdiff_t>(workers_.size()));
  for (auto& w : workers_) boost::asio::post(w->context, [&passed] { passed.count_down(); });
  passed.wait();
}

void WorkerPool::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& w : workers_) {
    w->guard.reset();
    w->context.stop();
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

}  // namespace http
