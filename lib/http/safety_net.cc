#include "lib/http/safety_net.h"

#include <boost/system/system_error.hpp>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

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
// of source files.
class ReportWriter {
 public:
  ReportWriter(Mode mode, int fd) : mode_(mode), fd_(fd) {}

  void report(const Request& request, const Failure& failure) {
    const std::time_t now = std::time(nullptr);
    std::lock_guard lock(mutex_);
    if (failure.broken_connection) {
      base::write_fully(fd_, broken_connection_report(now, failure.text, request_dump(request)));
      return;
    }
    const std::string dump = mode_ == Mode::debug ? request_dump(request) : std::string();
    base::write_fully(fd_, panic_report(mode_, now, failure.text, dump, stack_listing(failure.stack, sources_)));
  }

 private:
  Mode mode_;
  int fd_;
  std::mutex mutex_;
  SourceCache sources_;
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

Middleware safety_net_layer(Mode mode, int fd) {
  auto writer = std::make_shared<ReportWriter>(mode, fd);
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
