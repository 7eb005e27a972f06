// WorkerPool: the worker threads that run connections, one io_context each.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace http {

// The number of CPUs the process may run on (its affinity mask), at least 1.
std::size_t affinity_cpu_count() noexcept;

// When a worker writes the lines it holds (see WorkerPool).
enum class LineFlush {
  // when it has no ready work left, and at least every base::line_flush_interval
  idle_or_interval,
  // once the handlers that were ready when the first line was held have run: the lines
  // finished in one pass of the worker's loop go out together, none waits for later work
  each_pass,
};

class WorkerPool {
 public:
  // Starts `threads` workers; 0 means one per CPU of the affinity mask. With
  // `line_buffer` bytes, each worker keeps the lines it writes through
  // base::write_lines in its own buffer of that size (base::thread_lines) and writes
  // them when it is full, as `flush` says, and when the worker stops.
  explicit WorkerPool(std::size_t threads = 0, std::size_t line_buffer = 0,
                      LineFlush flush = LineFlush::idle_or_interval);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops and joins the workers (see stop()).
  ~WorkerPool();

  std::size_t size() const noexcept { return workers_.size(); }

  // The index of the next worker in round-robin order. Thread-safe.
  std::size_t next_index() noexcept;
  // The io_context of worker `index` (< size()).
  boost::asio::io_context& context(std::size_t index) noexcept { return workers_[index]->context; }

  // Blocks until a task posted to every worker has run, so every piece of work that
  // was running on a worker when it was called has finished: the grace period of
  // base::Published. Returns at once after stop(). Must not be called from a worker.
  void synchronize();

  // Blocks until every worker has written the lines it holds. Must not be called
  // from a worker; returns at once after stop().
  void flush_lines();

  // Stops every worker after the handler it is running and joins the threads; work
  // still queued is dropped. Idempotent; not thread-safe against synchronize().
  // Shut the servers on the pool down first.
  void stop();
  bool stopped() const noexcept { return stopped_; }

 private:
  struct Worker {
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread;
  };
  // Runs `task` once on every worker and waits for all of them.
  template <typename Task>
  void run_on_each(Task task);

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
  bool stopped_ = false;
};

}  // namespace http
