#include "lib/http/server/worker_pool.h"

#include <sched.h>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <latch>

#include "lib/base/fd_write.h"
#include "lib/base/line_buffer.h"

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

namespace {

// With buffered lines the worker runs its handlers in batches: from the first one
// ready until a look at the sockets finds nothing more (poll()), and then writes what
// it holds. A timer armed when the buffer begins to hold lines writes them if the
// batch lasts line_flush_interval; an idle worker has no timer. Batches, not one
// handler a call: each run_one() or poll_one() call starts with an empty cache of
// handler memory, which cost two more allocations a request.
class BatchLoop {
 public:
  BatchLoop(boost::asio::io_context& ctx, base::LineBuffer& lines) : ctx_(ctx), lines_(lines), timer_(ctx) {
    lines_.on_hold([](void* self) { static_cast<BatchLoop*>(self)->arm(); }, this);
  }
  ~BatchLoop() { lines_.on_hold(nullptr, nullptr); }

  void run() {
    while (ctx_.run_one() != 0) {
      ctx_.poll();
      lines_.flush();
    }
    lines_.flush();
  }

 private:
  // While lines are held the timer is armed: they came after it was set or set it.
  void arm() {
    if (armed_) return;
    armed_ = true;
    timer_.expires_after(base::line_flush_interval);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      armed_ = false;
      if (!ec) lines_.flush();
    });
  }

  boost::asio::io_context& ctx_;
  base::LineBuffer& lines_;
  boost::asio::steady_timer timer_;
  bool armed_ = false;
};

// Each pass: the lines are written by a handler posted when the buffer begins to hold
// them. It queues behind the handlers ready then, and before those that the next look
// at the sockets makes ready (Asio queues the reactor's completions after it), so a
// line waits for no later request and the worker needs no timer.
class PassLoop {
 public:
  PassLoop(boost::asio::io_context& ctx, base::LineBuffer& lines) : ctx_(ctx), lines_(lines) {
    lines_.on_hold([](void* self) { static_cast<PassLoop*>(self)->post(); }, this);
  }
  ~PassLoop() { lines_.on_hold(nullptr, nullptr); }

  void run() {
    ctx_.run();
    lines_.flush();
  }

 private:
  void post() {
    if (posted_) return;  // a buffer that filled mid-pass holds again: the one posted writes it
    posted_ = true;
    boost::asio::post(ctx_, [this] {
      posted_ = false;
      lines_.flush();
    });
  }

  boost::asio::io_context& ctx_;
  base::LineBuffer& lines_;
  bool posted_ = false;
};

void run_worker(boost::asio::io_context& ctx, std::size_t line_buffer, LineFlush flush) {
  if (line_buffer == 0) {
    ctx.run();
    return;
  }
  base::LineBuffer& lines = base::thread_lines();
  lines.set_capacity(line_buffer);
  if (flush == LineFlush::each_pass)
    PassLoop(ctx, lines).run();
  else
    BatchLoop(ctx, lines).run();
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads, std::size_t line_buffer, LineFlush flush) {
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
    w->thread = std::thread([ctx = &w->context, line_buffer, flush] {
      // Workers write an access-log line per request: SIGPIPE stays blocked here so
      // that a closed log pipe costs no signal-mask calls per line (base::write_fully).
      base::block_sigpipe_in_this_thread();
      run_worker(*ctx, line_buffer, flush);
    });
}

WorkerPool::~WorkerPool() { stop(); }

std::size_t WorkerPool::next_index() noexcept {
  return next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
}

template <typename Task>
void WorkerPool::run_on_each(Task task) {
  if (stopped_) return;
  std::latch passed(static_cast<std::ptrdiff_t>(workers_.size()));
  for (auto& w : workers_)
    boost::asio::post(w->context, [&passed, &task] {
      task();
      passed.count_down();
    });
  passed.wait();
}

void WorkerPool::synchronize() {
  run_on_each([] {});
}

void WorkerPool::flush_lines() {
  run_on_each([] { base::thread_lines().flush(); });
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
