// HostNameSource: where the engine gets the host name of a client address from.
#pragma once

#include "lib/http/request.h"
#include "lib/netaddr/address.h"

namespace http {

// Called by the engine on the worker thread serving the request; an implementation
// keeps what it needs per worker.
class HostNameSource {
 public:
  virtual ~HostNameSource() = default;
  // True, with `out` set, when the host name of `address` is known now (cached).
  virtual bool find(const netaddr::Address& address, HostName& out) = 0;
  // Looks the host name of `address` up and calls `resume` once with it, never from
  // within wait(), on this thread, within the source's timeout (at the timeout with
  // no name).
  virtual void wait(const netaddr::Address& address, Resume resume) = 0;
};

}  // namespace http
