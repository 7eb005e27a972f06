#include "lib/http/access_log.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "lib/base/fd_write.h"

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

Middleware access_log_layer(LogFormatter formatter, int fd) {
  return [formatter = std::move(formatter), fd](Context& ctx) {
    const auto start = std::chrono::steady_clock::now();
    const Request& request = ctx.request();
    std::string path = request.path;
    if (!request.raw_query.empty()) path.append("?").append(request.raw_query);

    ctx.next();

    LogParams params;
    const auto end = std::chrono::steady_clock::now();
    params.time_stamp = std::chrono::system_clock::now();
    params.latency_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    params.request = &request;
    params.client_ip = ctx.client_ip();
    params.method = request.method;
    params.path = std::move(path);
    params.status = ctx.recorded_status();
    params.body_size = ctx.body_size();
    params.error_message = error_text(ctx.errors());
    base::write_fully(fd, formatter(params));
  };
}

}  // namespace http
