#include "lib/http/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "lib/http/access_log.h"
#include "lib/http/header_map.h"
#include "lib/http/redirect.h"
#include "lib/http/route_tree.h"
#include "lib/http/safety_net.h"

namespace http {
namespace {

// The match of the route defer() found (one without parameters), which it leaves
// on the request for serve() alone.
RouteMatch take_matched_route(Request& request) {
  RouteMatch match;
  match.route = std::exchange(request.matched_route, RouteMatch::none);
  return match;
}

}  // namespace

struct Engine::Impl {
  Impl(bool debug_on, int debug_fd, std::string debug_tag) : debug(debug_on, debug_fd, std::move(debug_tag)) {}

  struct Route {
    std::string pattern;
    std::vector<Middleware> chain;                     // the middleware, then the handler
    bool json = false;                                 // a refusal answers in JSON
    bool host_name = false;                            // the route shows the client's host name
    bool (*host_name_when)(const Request&) = nullptr;  // ... for these requests only; null: all
  };

  DebugLog debug;
  std::vector<Middleware> middleware;
  std::vector<Route> routes;
  RouteTree tree;
  ForwardingRule forwarding;
  std::vector<Middleware> preflight;  // the middleware, then the preflight's answer
  // The rate limit's: the RateLimit-Policy value, the routes answering in JSON, and
  // the middleware then the refusal's text or JSON answer.
  std::string rate_policy;
  std::string rate_policy_name;
  std::vector<std::string> json_routes;
  std::vector<Middleware> refusal_text, refusal_json;
};

Engine::Engine(Mode mode, const ProductTexts& texts, int debug_fd)
    : mode_(mode), impl_(std::make_unique<Impl>(mode == Mode::debug, debug_fd, texts.debug_tag)) {
  impl_->debug.printf(
      "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production:\n"
      " - using env:\texport {}=release\n",
      texts.mode_variable);
}

Engine::~Engine() = default;

const DebugLog& Engine::debug_log() const noexcept { return impl_->debug; }
const ForwardingRule& Engine::forwarding() const noexcept { return impl_->forwarding; }

void Engine::use(Middleware layer) { impl_->middleware.push_back(std::move(layer)); }
void Engine::use_logger(LogFormatter formatter, std::shared_ptr<base::LogSink> sink) {
  use(access_log_layer(std::move(formatter), std::move(sink)));
}
void Engine::use_logger(LogFormatter formatter, int fd) {
  use_logger(std::move(formatter), std::make_shared<base::LogSink>(fd));
}
void Engine::use_recovery(int fd, std::size_t per_second) { use(safety_net_layer(mode_, fd, per_second)); }

void Engine::set_trusted_proxies(std::vector<netaddr::Prefix> proxies) {
  impl_->forwarding.proxies = std::move(proxies);
}

void Engine::set_trusted_header(std::string name) {
  // Put in canonical form once at set-up, so names that differ only in letter case are stored
  // alike.
  impl_->forwarding.header = name.empty() ? std::string() : canonical_header_key(name);
}

void Engine::set_trusted_port_header(std::string name) {
  impl_->forwarding.port_header = name.empty() ? std::string() : canonical_header_key(name);
}

void Engine::set_cors(CorsPolicy policy) {
  cors_ = std::make_unique<const CorsPolicy>(std::move(policy));
  // This is a copy: a layer appended after set_cors() does not run for preflights, though routes
  // registered later do run it.
  impl_->preflight = impl_->middleware;
  // Sending the head inside the chain lets the access log record a body size of 0. Left to the
  // send_head() in serve_preflight(), it would be -1, as for a handler that only sets a status.
  impl_->preflight.emplace_back([](Context& ctx) {
    ctx.status(204);
    ctx.send_head();
  });
}

void Engine::get(std::string_view pattern, HandlerFunc handler, std::string_view name) {
  if (auto added = impl_->tree.add(pattern, impl_->routes.size()); !added)
    throw std::invalid_argument(added.error().message);
  Impl::Route route{std::string(pattern), impl_->middleware};
  route.json = std::find(impl_->json_routes.begin(), impl_->json_routes.end(), pattern) != impl_->json_routes.end();
  route.chain.push_back(std::move(handler));
  impl_->debug.printf("{:<6} {:<25} --> {} ({} handlers)\n", "GET", pattern, name, route.chain.size());
  impl_->routes.push_back(std::move(route));
}

void Engine::want_host_name(std::string_view pattern, bool (*when)(const Request&)) {
  for (Impl::Route& r : impl_->routes)
    if (r.pattern == pattern) {
      r.host_name = true;
      r.host_name_when = when;
      return;
    }
  throw std::invalid_argument("no route " + std::string(pattern));
}

// The route found is kept on the request for serve() when it has no parameters (the
// routes that show the name have none); another is found again.
bool Engine::defer(Request& request, Resumer& later) {
  if (!host_names_) [[likely]]
    return false;
  request.client.reset();
  request.host_name.reset();
  request.rate_decision.reset();
  if (request.method != "GET" && request.method != "HEAD") return false;
  const RouteMatch match = impl_->tree.find(request.path);
  if (!match.found()) return false;
  const Impl::Route& route = impl_->routes[match.route];
  if (!route.host_name || (route.host_name_when && !route.host_name_when(request))) return false;
  static_assert(RouteMatch::none == SIZE_MAX);
  if (match.param_count == 0) request.matched_route = match.route;
  const ClientAddress& client = request.client.emplace(client_address(request, impl_->forwarding));
  HostName& name = request.host_name.emplace();
  if (!client.address) return false;
  if (limiter_) [[unlikely]] {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const limits::RateLimiter::Decision decision =
        limiter_->admit(*client.address, static_cast<std::uint64_t>(std::chrono::nanoseconds(now).count()));
    request.rate_decision.emplace(RateDecision{decision.admitted, decision.retry_after_ns});
    if (!decision.admitted) return false;  // serve() refuses it at once
  }
  if (host_names_->find(*client.address, name)) return false;
  host_names_->wait(*client.address, later.resume_later());
  return true;
}

void Engine::set_html_template(std::unique_ptr<Page> page) {
  if (!impl_->routes.empty())
    impl_->debug.print(
        "[WARNING] The page template is being replaced while routes exist: this is only safe before serving starts "
        "or through the engine's atomic slot, as a reload does.\n");
  page_.replace(std::move(page));
}

std::vector<std::string> Engine::route_patterns() const {
  std::vector<std::string> out;
  for (const auto& r : impl_->routes) out.push_back(r.pattern);
  return out;
}

void Engine::serve(Request& request, Response& response) {
  if (observer_ == nullptr) {
    route(request, response);
  } else {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t answered = route(request, response);
    const auto end = std::chrono::steady_clock::now();
    observer_->on_request(answered, request, response,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
  }
  if (!added_.empty()) [[unlikely]]
    for (const AddedField& f : added_) response.headers.emplace_back(f.name, f.value);
}

std::size_t Engine::route(Request& request, Response& response) {
  response.status = 200;
  response.headers.clear();
  response.body.clear();
  response.record.reset();
  // Read once for the access-log line's latency and the rate limit's bucket.
  response.record.entered = std::chrono::steady_clock::now();
  // HEAD is answered as GET; the server sends the head alone (RFC 9110, 9.3.2).
  const bool routed = request.method == "GET" || request.method == "HEAD";
  if (cors_) [[unlikely]] {
    if (routed) {
      cors_->allow(request, response);
    } else if (request.method == "OPTIONS") {
      if (const RouteMatch preflight = impl_->tree.find(request.path); preflight.found()) {
        if (!limiter_ || !refuse_over_limit(request, response, preflight, client_address(request, impl_->forwarding)))
          serve_preflight(request, response);
        return preflight.route;
      }
    }
  }
  // Initialised from one expression: a RouteMatch made and then assigned costs a
  // copy of its parameter array every request.
  const RouteMatch match = request.matched_route != RouteMatch::none ? take_matched_route(request)
                           : routed                                  ? impl_->tree.find(request.path)
                                                                     : RouteMatch{};
  if (match.found()) {
    Context ctx(*this, impl_->routes[match.route].chain, request, response);
    if (request.client) [[unlikely]] {  // decided by defer()
      ctx.set_client(std::move(*request.client));
      request.client.reset();
    }
    // The context works the client address out for the limit and keeps it for the
    // route.
    if (limiter_) [[unlikely]]
      if (refuse_over_limit(request, response, match, ctx.client())) return match.route;
    ctx.bind(match);
    ctx.next();
    ctx.send_head();
    return match.route;
  }
  if (limiter_) [[unlikely]]
    if (refuse_over_limit(request, response, match, client_address(request, impl_->forwarding)))
      return RequestObserver::not_found;
  if (match.trailing_slash_redirect && request.path != "/") {
    redirect_trailing_slash(request, response, impl_->debug);
    if (cors_ && routed) cors_->allow(request, response);  // the redirect's headers are its own
    return RequestObserver::redirect;
  }
  serve_not_found(request, response);
  return RequestObserver::not_found;
}

void Engine::set_rate_limit(limits::RateLimiter& limiter, std::string_view policy,
                            std::vector<std::string> json_routes) {
  limiter_ = &limiter;
  const limits::Rate& rate = limiter.settings().rate;
  impl_->rate_policy_name = std::string(policy);
  impl_->rate_policy = fmt::format("{};q={};w={}", policy, rate.count, rate.period_seconds);
  impl_->json_routes = std::move(json_routes);
  for (Impl::Route& r : impl_->routes)
    r.json = std::find(impl_->json_routes.begin(), impl_->json_routes.end(), r.pattern) != impl_->json_routes.end();
  impl_->refusal_text = impl_->middleware;
  impl_->refusal_text.emplace_back(
      [](Context& c) { c.data(429, "text/plain; charset=utf-8", "429 too many requests"); });
  impl_->refusal_json = impl_->middleware;
  impl_->refusal_json.emplace_back(
      [](Context& c) { c.data(429, "application/json; charset=utf-8", R"({"error":"too many requests"})"); });
}

// The client's bucket is taken before the route runs (by defer() for a request that
// waits for its host name); a refusal goes through the middleware to its own last
// layer, so its access-log line shows the answer sent.
bool Engine::refuse_over_limit(Request& request, Response& response, const RouteMatch& match,
                               const ClientAddress& client) {
  RateDecision decision;
  if (request.rate_decision) [[unlikely]] {
    decision = *request.rate_decision;
    request.rate_decision.reset();
  } else {
    const std::optional<netaddr::Address>& address = client.address ? client.address : request.peer;
    if (!address) return false;
    const auto now = std::chrono::nanoseconds(response.record.entered.time_since_epoch()).count();
    const limits::RateLimiter::Decision taken = limiter_->admit(*address, static_cast<std::uint64_t>(now));
    decision = {taken.admitted, taken.retry_after_ns};
  }
  if (decision.admitted) [[likely]]
    return false;
  const std::string wait = std::to_string(limits::whole_seconds(decision.retry_after_ns));
  response.set_header("Retry-After", wait);
  response.set_header("RateLimit-Policy", impl_->rate_policy);
  response.set_header("RateLimit", impl_->rate_policy_name + ";a=0;w=" + wait);
  const bool json = match.found() && impl_->routes[match.route].json;
  Context ctx(*this, json ? impl_->refusal_json : impl_->refusal_text, request, response);
  ctx.set_client(client);
  ctx.next();
  ctx.send_head();
  return true;
}

// The middleware runs without a handler, so the access-log line shows what the chain
// left: body size -1. The 404 text is the engine's own; a failure to write it is
// ignored (debug mode prints it).
void Engine::serve_not_found(Request& request, Response& response) {
  Context ctx(*this, impl_->middleware, request, response);
  ctx.status(404);
  ctx.next();
  // A layer that has sent an answer or changed the status keeps its result; the engine's text is
  // only for an untouched 404.
  if (!ctx.head_sent() && ctx.recorded_status() == 404) {
    response.set_header("Content-Type", "text/plain");
    ctx.write_body("404 page not found");
    response.record.write_ignored = true;
  }
  ctx.send_head();
}

void Engine::written(const Request& request, Response& response, const WriteResult& result) {
  ReplyRecord& record = response.record;
  if (record.write_ignored && !result.error.empty()) {
    impl_->debug.printf("cannot write message to writer during serve error: {}", result.error);
    // The steps still get the number of bytes written but see no error, so they do not treat this
    // write as failed.
    const WriteResult ignored{result.body_bytes, {}};
    for (std::size_t i = 0; i < record.step_count; ++i) record.steps[i]->run(request, response, ignored);
  } else {
    for (std::size_t i = 0; i < record.step_count; ++i) record.steps[i]->run(request, response, result);
  }
  // Emptied so that a second call for the same response would not run the steps again.
  record.step_count = 0;
}

// Answered through the middleware, so a preflight has its access-log line.
void Engine::serve_preflight(Request& request, Response& response) {
  cors_->preflight(request, response);
  Context ctx(*this, impl_->preflight, request, response);
  ctx.next();
  ctx.send_head();
}

}  // namespace http
