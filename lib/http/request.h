// Request and Response: what a server hands the handler, and what the handler gives back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/client_address.h"
#include "lib/http/header_map.h"
#include "lib/http/reply_record.h"
#include "lib/netaddr/address.h"

namespace http {

// The host name of a request's client address, looked up before serve() for the
// routes that show it (Engine::set_host_names): the name its PTR record gives, empty
// when there is none or it came too late, and whether the name's own address
// records hold the address.
struct HostName {
  std::string name;
  bool confirmed = false;
};

// The rate limit's decision for a request, when Handler::defer() took it.
struct RateDecision {
  bool admitted = true;
  std::uint64_t retry_after_ns = 0;  // when refused: until a request is admitted again
};

struct Request {
  std::string method;       // as received, e.g. "GET"
  std::string target;       // request-target as received, e.g. "/a%20b?q=1"
  std::string path;         // percent-decoded path of the target, not cleaned
  std::string raw_query;    // still-encoded query, without "?"
  std::string proto;        // "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0"
  std::string host;         // authority of an absolute target, else Host (":authority" on HTTP/2)
  HeaderMap headers;        // every field but Host, names canonical
  std::string remote_addr;  // peer as "host:port", an IPv6 host in brackets
  // The host of remote_addr as bytes, parsed once per connection (set_remote_addr in
  // client_address.h); nullopt when it is no IP address (a zone, for one).
  std::optional<netaddr::Address> peer;
  // What Handler::defer() worked out for serve(), so that it is not worked out twice:
  // the client address, the host name found (nullopt when defer() did neither), the
  // rate limit's decision (taken before a lookup, so that a refused request never
  // waits for one, and taken once), and the handler's own index of the route found
  // when it has no parameters (SIZE_MAX: none).
  std::optional<ClientAddress> client;
  std::optional<HostName> host_name;
  std::optional<RateDecision> rate_decision;
  std::size_t matched_route = SIZE_MAX;
};

// Resumes a request that Handler::defer() held, with the host name found: called
// once, on the worker thread of the request's connection, never from within
// defer(). It does nothing when the request has gone meanwhile (its connection
// closed, its stream was reset).
using Resume = std::function<void(HostName)>;

// The server's side of a deferral: makes the Resume of the request defer() was given
// with it, only when the handler does hold the request.
class Resumer {
 public:
  virtual Resume resume_later() = 0;

 protected:
  ~Resumer() = default;
};

// The reply a handler builds. The server adds Content-Length, Date and Connection,
// and sends no body for HEAD.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order set
  std::string body;
  // Kept by the engine until the server reports the write (Handler::written).
  ReplyRecord record;

  // The value of header `name` (exact name), or nullptr.
  const std::string* header(std::string_view name) const {
    for (const auto& h : headers)
      if (h.first == name) return &h.second;
    return nullptr;
  }
  // Sets header `name`, replacing an earlier value.
  void set_header(std::string_view name, std::string value) {
    for (auto& h : headers)
      if (h.first == name) {
        h.second = std::move(value);
        return;
      }
    headers.emplace_back(std::string(name), std::move(value));
  }
};

// What both servers call for every request, on the worker thread that owns the
// connection, concurrently across workers. serve() must not block.
class Handler {
 public:
  virtual ~Handler() = default;
  // An optional step before serve(), on the same thread: true when the handler holds
  // the request for an answer that comes later (its client's host name), and will
  // call `later`'s Resume once; the server calls serve() after that. False (the
  // default): serve() at once.
  virtual bool defer(Request& request, Resumer& later) {
    (void)request, (void)later;
    return false;
  }
  // Whether defer() may ever hold a request: asked once as a connection starts (the
  // handler is set up by then), so that a server whose handler never defers skips the
  // step for a branch. A handler that overrides defer() overrides this too.
  virtual bool may_defer() const noexcept { return false; }
  virtual void serve(Request& request, Response& response) = 0;
  // Called once after each serve() whose response the server wrote, or tried to:
  // `result` says how much of the body went out and why the rest did not. On the
  // same thread, with the same request and response, before they are reused.
  virtual void written(const Request& request, Response& response, const WriteResult& result) {
    (void)request, (void)response, (void)result;
  }
};

}  // namespace http
