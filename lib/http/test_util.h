// Test helpers for the engine's tests: requests built from a target, and captured descriptors.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/client_address.h"
#include "lib/http/product_texts.h"
#include "lib/http/request.h"

namespace http::testing {

// The texts of a program of the tests' own, so no line names a real product.
inline const ProductTexts texts{"demo", "DEMO_MODE", "[DEMO-debug] "};

// A request as a server hands it over; `path` is taken as already decoded.
inline Request make_request(std::string method, std::string_view path_and_query,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            std::string remote_addr = "192.0.2.7:40000") {
  Request r;
  r.method = std::move(method);
  r.target = std::string(path_and_query);
  const std::size_t q = path_and_query.find('?');
  r.path = std::string(path_and_query.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(path_and_query.substr(q + 1));
  r.proto = "HTTP/1.1";
  r.host = "example.test";
  for (auto& [name, value] : headers) r.headers.add(name, std::move(value));
  set_remote_addr(r, std::move(remote_addr));
  return r;
}

// Serves `request` as a server does: the handler's serve(), then written() with the
// outcome of the write, a complete one unless `result` says otherwise.
inline void serve_and_write(Handler& handler, Request& request, Response& response,
                            const WriteResult* result = nullptr) {
  handler.serve(request, response);
  handler.written(request, response, result ? *result : WriteResult{response.body.size(), {}});
}

// An anonymous temporary file standing in for a log or report stream.
class CapturedFd {
 public:
  CapturedFd() : file_(tmpfile()) {}
  ~CapturedFd() {
    if (file_) fclose(file_);
  }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  int fd() const { return fileno(file_); }
  // Everything written so far.
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fd(), buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  FILE* file_;
};

}  // namespace http::testing
