// LogParams: what the access-log layer gathers for one request, and the line maker it feeds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/http/request.h"

namespace http {

// Filled when the rest of the chain has returned.
struct LogParams {
  const Request* request = nullptr;
  std::chrono::system_clock::time_point time_stamp;
  int status = 200;
  std::int64_t latency_ns = 0;
  std::string client_ip;
  std::string_view method;
  std::string path;           // decoded path, then "?" and the raw query when not empty
  std::string error_message;  // "Error #01: text\n"... or empty
  std::int64_t body_size = -1;
};

// Turns the parameters into one finished log line, newline included. Called
// concurrently from every worker.
using LogFormatter = std::function<std::string(const LogParams&)>;

}  // namespace http
