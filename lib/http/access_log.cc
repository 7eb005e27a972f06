#include "lib/http/access_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

#include "lib/base/line_buffer.h"

namespace http {

std::string error_text(const std::vector<std::string>& errors) {
  std::string out;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "Error #%02zu: ", i + 1);
    out += number;
    out += errors[i];
    out += '\n';
  }
  return out;
}

namespace {

// The line is made once the response has been written, so that it tells what the
// client was sent; the request is not changed by the handlers, so its path and
// query are those the layer saw; the client address is the one the handler saw.
class LogLine final : public AfterWrite {
 public:
  LogLine(LogFormatter formatter, std::shared_ptr<base::LogSink> sink)
      : formatter_(std::move(formatter)), sink_(std::move(sink)) {}

  void run(const Request& request, Response& response, const WriteResult& result) const override {
    const ReplyRecord& record = response.record;
    LogParams params;
    const auto end = std::chrono::steady_clock::now();
    params.time_stamp = std::chrono::system_clock::now();
    params.latency_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - record.entered).count();
    params.request = &request;
    params.client_ip = std::move(response.record.client_ip);
    params.method = request.method;
    params.path = request.path;
    if (!request.raw_query.empty()) params.path.append("?").append(request.raw_query);
    params.status = record.status;
    params.body_size = record.body_size;
    if (!result.error.empty() && params.body_size > 0)
      params.body_size = std::min(params.body_size, static_cast<std::int64_t>(result.body_bytes));
    params.error_message = error_text(record.errors);
    base::write_lines(*sink_, formatter_(params));
  }

 private:
  LogFormatter formatter_;
  std::shared_ptr<base::LogSink> sink_;
};

}  // namespace

Middleware access_log_layer(LogFormatter formatter, std::shared_ptr<base::LogSink> sink) {
  return [line = std::make_shared<const LogLine>(std::move(formatter), std::move(sink))](Context& ctx) {
    ReplyRecord& record = ctx.record();  // `entered` noted by the engine
    ctx.next();
    record.status = ctx.recorded_status();
    record.body_size = ctx.body_size();
    record.client_ip = ctx.client_ip();
    record.add_step(*line);
  };
}

}  // namespace http
