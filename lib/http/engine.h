// Engine: the request handler behind every server: routes, middleware chain, replies.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/log_sink.h"
#include "lib/base/published.h"
#include "lib/http/added_fields.h"
#include "lib/http/client_address.h"
#include "lib/http/context.h"
#include "lib/http/cors.h"
#include "lib/http/debug_log.h"
#include "lib/http/host_name_source.h"
#include "lib/http/limits/rate_limiter.h"
#include "lib/http/log_params.h"
#include "lib/http/mode.h"
#include "lib/http/page.h"
#include "lib/http/product_texts.h"
#include "lib/http/request.h"
#include "lib/http/request_observer.h"
#include "lib/http/safety_net.h"

namespace http {

// A route's handler: a function, or an object holding what the handler reads (the
// program's state, bound when the routes are set up).
using HandlerFunc = std::function<void(Context&)>;

// Set up on one thread before serving starts; serve() is then called concurrently and
// only reads the engine (the page slot is the one part replaced while serving).
class Engine final : public Handler {
 public:
  // A bare engine in `mode`: no middleware, no routes. Debug mode prints its warning;
  // debug lines go to `debug_fd`, tagged and worded with the program's `texts`.
  Engine(Mode mode, const ProductTexts& texts, int debug_fd = 1);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Mode mode() const noexcept { return mode_; }

  // Appends the access-log layer writing formatter's lines to `sink` (see
  // access_log_layer), or to a sink of its own for `fd`.
  void use_logger(LogFormatter formatter, std::shared_ptr<base::LogSink> sink);
  void use_logger(LogFormatter formatter, int fd);
  // Appends the safety net, reporting to `fd`, at most `per_second` reports a second.
  void use_recovery(int fd, std::size_t per_second = reports_per_second);
  // Appends any other layer; routes registered later run it.
  void use(Middleware layer);
  // Peers whose trusted headers count (see client_address); empty: every peer's.
  void set_trusted_proxies(std::vector<netaddr::Prefix> proxies);
  // Header that carries the client address; empty means none. Matched without regard
  // to letter case.
  void set_trusted_header(std::string name);
  // Header whose first value is the client port; empty means none. Matched alike.
  void set_trusted_port_header(std::string name);

  // Lets web pages of `policy`'s origins read every answer to GET and HEAD (the
  // engine's 404 and redirects included), and answers an OPTIONS request on a route
  // as a preflight: 204 through the middleware appended so far. Without a policy
  // (the default) no answer carries CORS headers and OPTIONS gets the 404. Only
  // before serving starts.
  void set_cors(CorsPolicy policy);

  // Adds `fields`, in their order, after the fields of every answer serve() gives:
  // routes, 404s, redirects, preflights and the safety net's 500. Only before serving
  // starts.
  void set_added_fields(AddedFields fields) { added_ = std::move(fields); }

  // Holds every request, before its route runs, to `limiter` (which outlives the
  // engine's serving) under the client address of the forwarding rule: a refused
  // request is answered 429 through the middleware (so it is logged) with
  // Retry-After in whole seconds and the RateLimit-Policy and RateLimit fields of
  // draft-ietf-httpapi-ratelimit-headers-12, under the policy named `policy` (a
  // structured-field token); the routes whose patterns are in `json_routes` answer
  // {"error":"too many requests"}, the others "429 too many requests". A request
  // whose client address is no IP address counts against its peer's, and one with
  // neither is not held. Only before serving starts, after the middleware.
  void set_rate_limit(limits::RateLimiter& limiter, std::string_view policy, std::vector<std::string> json_routes);

  // Registers GET `pattern` ("/static", "/x/:param"), which HEAD reaches too, with the middleware appended so
  // far in front of `handler`; `name` is what debug mode prints for it. Only before
  // serving starts. A malformed or conflicting pattern is a programming error: throws
  // std::invalid_argument.
  void get(std::string_view pattern, HandlerFunc handler, std::string_view name);

  // Looks the client's host name up in `source` (which outlives the engine's serving)
  // for the routes that show it (want_host_name): defer() holds such a request until
  // the source has answered, and its handler finds the name in request.host_name
  // (and the client address decided, once). Other requests never wait. Only before
  // serving starts.
  void set_host_names(HostNameSource& source) noexcept { host_names_ = &source; }
  // The route `pattern` (registered already) shows the host name: for every request,
  // or for those `when` says so of. Throws std::invalid_argument for an unknown route.
  void want_host_name(std::string_view pattern, bool (*when)(const Request&) = nullptr);

  // Tells `observer` (which outlives the engine's serving; nullptr for none) of every
  // request served from now on. Only before serving starts.
  void set_observer(RequestObserver* observer) noexcept { observer_ = observer; }
  // The patterns of the routes, in their order of registration.
  std::vector<std::string> route_patterns() const;

  // Installs the page template atomically; pages already rendering finish with the
  // previous one, which is freed after the grace period.
  void set_html_template(std::unique_ptr<Page> page);
  // The same for a page that reads its templates anew for every request (debug mode's
  // file list), which is installed without the warning: no parsed set is replaced.
  void set_html_loader(std::unique_ptr<Page> page) { page_.replace(std::move(page)); }
  const Page* html_template() const noexcept { return page_.get(); }

  // With set_host_names, for a route that shows the host name and a client address
  // that is an IP address: the name found at once, or true with the lookup started.
  // With set_rate_limit, the client's token is taken first: a refused request is
  // never looked up, and serve() answers it with the decision taken here.
  bool defer(Request& request, Resumer& later) override;
  bool may_defer() const noexcept override { return host_names_ != nullptr; }
  // Routes and answers one request; `response` is reset first. Takes no lock and writes
  // no shared memory. Without the safety net, a failure escaping a handler propagates.
  // The access-log line and a broken connection's report wait for written().
  void serve(Request& request, Response& response) override;
  // Runs what the layers left for after the write of serve()'s response: the safety
  // net records a failed write (and reports a broken connection), then the access-log
  // line is written with the body size reached.
  void written(const Request& request, Response& response, const WriteResult& result) override;

  // For the context and the middleware.
  const DebugLog& debug_log() const noexcept;
  const ForwardingRule& forwarding() const noexcept;

  struct Impl;

 private:
  // Answers and returns how (a route's number or one of RequestObserver's).
  std::size_t route(Request& request, Response& response);
  void serve_not_found(Request& request, Response& response);
  void serve_preflight(Request& request, Response& response);
  // Refuses the request when its client is over the limit: true when it answered.
  bool refuse_over_limit(Request& request, Response& response, const RouteMatch& match, const ClientAddress& client);

  Mode mode_;
  std::unique_ptr<Impl> impl_;
  base::Published<Page> page_;
  RequestObserver* observer_ = nullptr;
  std::unique_ptr<const CorsPolicy> cors_;  // null: no CORS
  AddedFields added_;
  limits::RateLimiter* limiter_ = nullptr;
  HostNameSource* host_names_ = nullptr;
};

}  // namespace http
