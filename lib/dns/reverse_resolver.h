// ReverseResolver: forward-confirmed reverse lookups on one worker's event loop, over c-ares.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/dns/host_name_cache.h"
#include "lib/netaddr/address.h"

namespace dns {

struct ResolverOptions {
  // How long a caller waits for an answer; the lookup itself goes on (c-ares gives
  // each query max(timeout, 1 s) a try, two tries) and its answer is cached for the
  // callers after.
  std::chrono::milliseconds timeout{300};
  // Answers kept (HostNameCache); lookups in flight are bounded apart.
  std::size_t cache_entries = 4096;
  // The name servers as c-ares reads them ("192.0.2.1:53,[2001:db8::1]:53"); empty:
  // the system's (/etc/resolv.conf).
  std::string servers;
  // How long answers are kept: a record's TTL (the least of the PTR and the A or AAAA
  // records) within [min_ttl, max_ttl]; no record (NXDOMAIN, no data): the SOA's
  // negative TTL, or negative_ttl without one; a failure of the server (SERVFAIL,
  // REFUSED, a malformed answer) failure_ttl; no answer at all timeout_ttl.
  std::chrono::seconds min_ttl{1}, max_ttl{3600}, negative_ttl{60}, failure_ttl{30}, timeout_ttl{5};
};

// The host name of an address: the first name of its PTR records (RFC 1035 section
// 3.5, RFC 3596 section 2.5) that is a host name (is_host_name), confirmed when its
// own A records (for an address with an IPv4 form) or AAAA records, after CNAMEs,
// hold the address: the owner of an address sets its PTR records and could claim any
// name, but not the name's own records. One channel and its sockets on one
// io_context, driven by it: no thread of its own, nothing blocks. Everything but
// create() and the destructor only on the thread running the context.
class ReverseResolver {
 public:
  using Done = std::function<void(const HostName&)>;

  // A resolver on `context`; fails when c-ares cannot start (no resolv.conf, memory)
  // or does not take `options.servers`.
  static base::Result<std::unique_ptr<ReverseResolver>> create(boost::asio::io_context& context,
                                                               const ResolverOptions& options);
  // Ends the lookups in flight: their callers' `done` are dropped uncalled.
  ~ReverseResolver();
  ReverseResolver(const ReverseResolver&) = delete;
  ReverseResolver& operator=(const ReverseResolver&) = delete;

  // The cached answer for `address`, or nullptr; valid until the context runs again.
  const HostName* find(const netaddr::Address& address);
  // Looks `address` up (or joins its lookup in flight) and calls `done` once, from a
  // handler of the context, never from within wait(): with the answer, or at the
  // timeout with no name. Beyond 1024 lookups in flight, `done` gets no name at once
  // (still from a handler).
  void wait(const netaddr::Address& address, Done done);

  // Lookups started (each one query for the PTR records and perhaps one for the
  // forward records), for tests and figures.
  std::size_t lookups_started() const noexcept;

  struct Impl;

 private:
  explicit ReverseResolver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace dns
