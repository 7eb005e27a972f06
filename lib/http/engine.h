// Engine: the request handler behind every server: routes, middleware chain, replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/published.h"
#include "lib/http/request.h"

namespace http {

class Context;

enum class Mode { debug, release, test };

// Reads KORVEL_MODE: "debug", "release" or "test"; unset or empty selects debug (the
// engine's own default, which the program then turns into release). Any other value
// is an error naming the value and the accepted ones.
base::Result<Mode> mode_from_environment();

// What the access-log layer gathers for one request when the rest of the chain returned.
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

// Turns the parameters into one finished log line, newline included.
using LogFormatter = std::function<std::string(const LogParams&)>;

// Data handed through to a page template; the installed Page knows its real type.
class PageData {
 public:
  virtual ~PageData() = default;
};

// An installed page template source.
class Page {
 public:
  virtual ~Page() = default;
  // Renders template `name` with `data`, appending to `out`. On failure `out` holds
  // what was produced before it. Safe for concurrent calls.
  virtual base::Result<void> render(std::string_view name, const PageData& data, std::string& out) const = 0;
};

using HandlerFunc = void (*)(Context&);

class Engine final : public Handler {
 public:
  // A bare engine in `mode`: no middleware, no routes. Debug mode prints its warning.
  explicit Engine(Mode mode);
  ~Engine() override;

  Mode mode() const noexcept { return mode_; }

  // Appends the access-log layer writing formatter's lines to `fd`, one write each.
  void use_logger(LogFormatter formatter, int fd);
  // Appends the safety net, reporting to `fd`.
  void use_recovery(int fd);
  // Proxies whose forwarded-address headers are trusted; only the empty list is supported.
  void set_trusted_proxies(std::vector<std::string> proxies);
  // Header whose first value is the client address; empty means none.
  void set_trusted_header(std::string name);

  // Registers GET `pattern` ("/static", "/x/:param") with the chain in front of
  // `handler`; `name` is what debug mode prints for it. Only before serving starts.
  void get(std::string_view pattern, HandlerFunc handler, std::string_view name);

  // Installs the page template atomically; pages already rendering finish with the
  // previous one, which is freed after the grace period.
  void set_html_template(std::unique_ptr<Page> page);
  const Page* html_template() const noexcept { return page_.get(); }

  void serve(Request& request, Response& response) override;

  struct Impl;

 private:
  Mode mode_;
  std::unique_ptr<Impl> impl_;
  base::Published<Page> page_;
};

// The engine's view of one request for its handler.
class Context {
 public:
  Request& request() noexcept { return request_; }
  const Request& request() const noexcept { return request_; }

  // The client address by the trusted-header and connection rules, computed anew.
  std::string client_ip() const;
  // The route parameter `name`, or the empty text.
  std::string_view param(std::string_view name) const;

  // Records `code`; once the head was sent only the recorded status changes.
  void status(int code);
  // Sets a response header (before the head is sent).
  void header(std::string_view name, std::string value);
  // Content-Type "text/plain; charset=utf-8" unless set, then `text` as the whole body.
  void string(int code, std::string_view text);
  // Content-Type `content_type` unless set, then `body` as the whole body.
  void data(int code, std::string_view content_type, std::string_view body);
  // Renders the installed page `name` with `data`: status `code`, Content-Type
  // "text/html; charset=utf-8" unless set. A render failure keeps what was produced
  // and is thrown to the safety net.
  void html(int code, std::string_view name, const PageData& data);

  // For the engine and its middleware.
  Context(Engine& engine, Engine::Impl& impl, Request& request, Response& response);
  int recorded_status() const noexcept { return status_; }
  std::int64_t body_size() const noexcept { return head_sent_ ? static_cast<std::int64_t>(response_.body.size()) : -1; }
  bool head_sent() const noexcept { return head_sent_; }
  void send_head() noexcept { head_sent_ = true; }
  void write_body(std::string_view bytes);
  void add_error(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& errors() const noexcept { return errors_; }
  void set_param(std::string_view name, std::string_view value);
  Engine& engine() noexcept { return engine_; }

 private:
  Engine& engine_;
  Engine::Impl& impl_;
  Request& request_;
  Response& response_;
  int status_ = 200;
  bool head_sent_ = false;
  std::string_view param_name_, param_value_;
  std::vector<std::string> errors_;
};

}  // namespace http
