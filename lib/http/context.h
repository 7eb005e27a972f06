// Context: the engine's view of one request, for its handler and its middleware.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/client_address.h"
#include "lib/http/page.h"
#include "lib/http/request.h"
#include "lib/http/route_tree.h"

namespace http {

class Context;
class Engine;

// One layer of a route's chain: middleware calls ctx.next() to run the layers after it.
using Middleware = std::function<void(Context&)>;

// Lives for one request on the serving thread; never shared between threads.
class Context {
 public:
  Request& request() noexcept { return request_; }
  const Request& request() const noexcept { return request_; }

  // The client address by the trusted-header and connection rules, worked out at the
  // first call and kept for the rest of the request: the handler and the access log
  // see the same address, and the lookups get its bytes without parsing its text again.
  const ClientAddress& client() const;
  const std::string& client_ip() const { return client().text; }
  // Gives the context the client address the engine has already worked out.
  void set_client(ClientAddress client) { client_ = std::move(client); }
  // The route parameter `name`, or the empty text.
  std::string_view param(std::string_view name) const;

  // Records `code`; once the head was sent only the recorded status changes (debug
  // mode warns).
  void status(int code);
  // Sets response header `name` (exact spelling), replacing an earlier value; ignored
  // once the head was sent.
  void header(std::string_view name, std::string value);
  // The value set for response header `name` (exact spelling) so far, or nullptr.
  const std::string* response_header(std::string_view name) const { return response_.header(name); }
  // Status `code`, Content-Type "text/plain; charset=utf-8" unless set, then `text` as
  // the whole body, byte for byte.
  void string(int code, std::string_view text);
  // Status `code`, Content-Type `content_type` unless set, then `body` as the whole body.
  void data(int code, std::string_view content_type, std::string_view body);
  // Renders the installed page `name` with `data`: status `code`, Content-Type
  // "text/html; charset=utf-8" unless set. On a render failure, what was produced is
  // sent as the reply (if anything was) and the failure is thrown as a
  // base::ResultError for the safety net; without an installed page it throws
  // std::runtime_error before replying.
  void html(int code, std::string_view name, const PageData& data);

  // For the engine and its middleware.
  Context(const Engine& engine, const std::vector<Middleware>& chain, Request& request, Response& response);
  // Runs the layers of the chain after the current one.
  void next();
  // Ends the chain: layers not yet started do not run.
  void abort() noexcept { next_ = chain_.size(); }
  void bind(const RouteMatch& match) noexcept;

  int recorded_status() const noexcept { return status_; }
  // -1 until the head was sent, then the body bytes written.
  std::int64_t body_size() const noexcept { return head_sent_ ? static_cast<std::int64_t>(response_.body.size()) : -1; }
  bool head_sent() const noexcept { return head_sent_; }
  // Fixes the response status to the recorded one; later header changes are ignored.
  void send_head() noexcept;
  // Sends the head if needed, then appends `bytes` to the body.
  void write_body(std::string_view bytes);
  void add_error(std::string text) { response_.record.errors.push_back(std::move(text)); }
  const std::vector<std::string>& errors() const noexcept { return response_.record.errors; }
  // What the layers keep for the steps that run once the response is written.
  ReplyRecord& record() noexcept { return response_.record; }
  const Engine& engine() const noexcept { return engine_; }

 private:
  void set_content_type_unless_set(std::string_view value);

  const Engine& engine_;
  const std::vector<Middleware>& chain_;
  std::size_t next_ = 0;
  Request& request_;
  Response& response_;
  int status_ = 200;
  bool head_sent_ = false;
  std::array<RouteParam, max_route_params> params_{};
  std::size_t param_count_ = 0;
  mutable std::optional<ClientAddress> client_;
};

}  // namespace http
