#include "lib/http/engine.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "lib/http/access_log.h"
#include "lib/http/header_map.h"
#include "lib/http/redirect.h"
#include "lib/http/route_tree.h"
#include "lib/http/safety_net.h"

namespace http {

struct Engine::Impl {
  Impl(bool debug_on, int debug_fd, std::string debug_tag) : debug(debug_on, debug_fd, std::move(debug_tag)) {}

  struct Route {
    std::string pattern;
    std::vector<Middleware> chain;  // the middleware, then the handler
  };

  DebugLog debug;
  std::vector<Middleware> middleware;
  std::vector<Route> routes;
  RouteTree tree;
  ForwardingRule forwarding;
  std::vector<Middleware> preflight;  // the middleware, then the preflight's answer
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
void Engine::use_logger(LogFormatter formatter, int fd) { use(access_log_layer(std::move(formatter), fd)); }
void Engine::use_recovery(int fd) { use(safety_net_layer(mode_, fd)); }

void Engine::set_trusted_proxies(std::vector<netaddr::Prefix> proxies) {
  impl_->forwarding.proxies = std::move(proxies);
}

void Engine::set_trusted_header(std::string name) {
  impl_->forwarding.header = name.empty() ? std::string() : canonical_header_key(name);
}

void Engine::set_trusted_port_header(std::string name) {
  impl_->forwarding.port_header = name.empty() ? std::string() : canonical_header_key(name);
}

void Engine::set_cors(CorsPolicy policy) {
  cors_ = std::make_unique<const CorsPolicy>(std::move(policy));
  impl_->preflight = impl_->middleware;
  impl_->preflight.emplace_back([](Context& ctx) {
    ctx.status(204);
    ctx.send_head();
  });
}

void Engine::get(std::string_view pattern, HandlerFunc handler, std::string_view name) {
  if (auto added = impl_->tree.add(pattern, impl_->routes.size()); !added)
    throw std::invalid_argument(added.error().message);
  Impl::Route route{std::string(pattern), impl_->middleware};
  route.chain.push_back(std::move(handler));
  impl_->debug.printf("{:<6} {:<25} --> {} ({} handlers)\n", "GET", pattern, name, route.chain.size());
  impl_->routes.push_back(std::move(route));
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
  // HEAD is answered as GET; the server sends the head alone (RFC 9110, 9.3.2).
  const bool routed = request.method == "GET" || request.method == "HEAD";
  if (cors_) [[unlikely]] {
    if (routed) {
      cors_->allow(request, response);
    } else if (request.method == "OPTIONS") {
      if (const RouteMatch match = impl_->tree.find(request.path); match.found()) {
        serve_preflight(request, response);
        return match.route;
      }
    }
  }
  const RouteMatch match = routed ? impl_->tree.find(request.path) : RouteMatch{};
  if (match.found()) {
    Context ctx(*this, impl_->routes[match.route].chain, request, response);
    ctx.bind(match);
    ctx.next();
    ctx.send_head();
    return match.route;
  }
  if (match.trailing_slash_redirect && request.path != "/") {
    redirect_trailing_slash(request, response, impl_->debug);
    if (cors_ && routed) cors_->allow(request, response);  // the redirect's headers are its own
    return RequestObserver::redirect;
  }
  serve_not_found(request, response);
  return RequestObserver::not_found;
}

// The middleware runs without a handler, so the access-log line shows what the chain
// left: body size -1. The 404 text is the engine's own; a failure to write it is
// ignored (debug mode prints it).
void Engine::serve_not_found(Request& request, Response& response) {
  Context ctx(*this, impl_->middleware, request, response);
  ctx.status(404);
  ctx.next();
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
    const WriteResult ignored{result.body_bytes, {}};
    for (std::size_t i = 0; i < record.step_count; ++i) record.steps[i]->run(request, response, ignored);
  } else {
    for (std::size_t i = 0; i < record.step_count; ++i) record.steps[i]->run(request, response, result);
  }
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
