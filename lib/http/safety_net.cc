#include "lib/http/safety_net.h"

#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "lib/base/fd_write.h"
#include "lib/http/recovery_report.h"
#include "lib/http/stack_listing.h"
#include "lib/http/throw_stack.h"

namespace http {
namespace {

struct Failure {
  std::string text;
  bool broken_connection = false;
  std::vector<void*> stack;
};

// Serialises the reports and owns what they share: the symbol resolver and the cache
// of source files. A client can cause a report at will (a big head, then a reset),
// each as long as its head: at most per_second_ are written in a second, and
// what is left out is told once a second by a summary line, written by a thread of the
// writer's own that runs only once something has been left out.
class ReportWriter {
 public:
  using Clock = std::chrono::steady_clock;

  ReportWriter(Mode mode, int fd, std::size_t per_second) : mode_(mode), fd_(fd), per_second_(per_second) {}
  ~ReportWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (summarizer_.joinable()) summarizer_.join();
  }

  void report(const Request& request, const Failure& failure) {
    const std::time_t now = std::time(nullptr);
    std::lock_guard lock(mutex_);
    if (!admit()) return;
    if (failure.broken_connection) {
      base::write_fully(fd_, broken_connection_report(now, failure.text, request_dump(request)));
      return;
    }
    const std::string dump = mode_ == Mode::debug ? request_dump(request) : std::string();
    base::write_fully(fd_, panic_report(mode_, now, failure.text, dump, stack_listing(failure.stack, sources_)));
  }

 private:
  // Under mutex_: true when one more report fits in the current second; otherwise
  // counts it as left out.
  bool admit() {
    const Clock::time_point now = Clock::now();
    if (now - window_start_ >= std::chrono::seconds(1)) {
      window_start_ = now;
      written_ = 0;
    }
    if (written_ < per_second_) {
      ++written_;
      return true;
    }
    if (left_out_++ == 0) {
      if (!summarizer_.joinable()) {
        try {
          summarizer_ = std::thread([this] { summarize(); });
        } catch (...) {  // no thread: the count is told with the next summary, if any
        }
      }
      wake_.notify_one();
    }
    return false;
  }

  void summarize() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || left_out_ > 0; });
      if (!stopping_) wake_.wait_until(lock, window_start_ + std::chrono::seconds(1), [this] { return stopping_; });
      if (left_out_ > 0) {
        base::write_fully(fd_, left_out_report(std::time(nullptr), left_out_, per_second_));
        left_out_ = 0;
      }
      if (stopping_) return;
    }
  }

  Mode mode_;
  int fd_;
  std::size_t per_second_;
  std::mutex mutex_;
  SourceCache sources_;
  Clock::time_point window_start_{};
  std::size_t written_ = 0;
  std::uint64_t left_out_ = 0;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread summarizer_;
};

// The stack recorded when `object` was thrown, or, for an exception that was thrown
// on another thread (or not recorded), the stack where it was caught.
std::vector<void*> stack_of(const void* object) {
  std::vector<void*> stack = thrown_stack(object);
  return stack.empty() ? current_stack() : stack;
}

Failure system_failure(const char* what, const void* object) {
  return Failure{what, is_broken_connection_text(what), stack_of(object)};
}

// Runs the rest of the chain; returns the failure that escaped it, if any.
std::unique_ptr<Failure> run_guarded(Context& ctx) {
  try {
    ctx.next();
    return nullptr;
  } catch (const std::system_error& e) {
    return std::make_unique<Failure>(system_failure(e.what(), &e));
  } catch (const boost::system::system_error& e) {
    return std::make_unique<Failure>(system_failure(e.what(), &e));
  } catch (const std::exception& e) {
    return std::make_unique<Failure>(Failure{e.what(), false, stack_of(&e)});
  } catch (...) {
    return std::make_unique<Failure>(Failure{"unknown failure (not a std::exception)", false, stack_of(nullptr)});
  }
}

// A failed write of the response is a failure of the chain as much as one thrown by
// the handler: it joins the request's errors, and a broken connection is reported.
// Any other write failure (a peer that stopped reading until the write deadline)
// caused no fault of the program: it gets no report, and the status stands.
class WriteFailure final : public AfterWrite {
 public:
  explicit WriteFailure(std::shared_ptr<ReportWriter> writer) : writer_(std::move(writer)) {}

  void run(const Request& request, Response& response, const WriteResult& result) const override {
    if (result.error.empty()) return;
    response.record.errors.emplace_back(result.error);
    if (is_broken_connection_text(result.error)) writer_->report(request, Failure{std::string(result.error), true, {}});
  }

 private:
  std::shared_ptr<ReportWriter> writer_;
};

}  // namespace

Middleware safety_net_layer(Mode mode, int fd, std::size_t per_second) {
  auto writer = std::make_shared<ReportWriter>(mode, fd, per_second);
  return [writer, write_failure = std::make_shared<const WriteFailure>(writer)](Context& ctx) {
    const std::unique_ptr<Failure> failure = run_guarded(ctx);
    if (!failure) return ctx.record().add_step(*write_failure);
    writer->report(ctx.request(), *failure);
    ctx.abort();
    if (failure->broken_connection) {
      ctx.add_error(failure->text);
      return;
    }
    ctx.status(500);
    ctx.send_head();
    ctx.record().add_step(*write_failure);
  };
}

}  // namespace http
