// Server settings: what one server instance listens on and how long it waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "lib/http/limits/connection_caps.h"
#include "lib/http/server/connection_observer.h"
#include "lib/http/server/descriptor_budget.h"
#include "lib/http/server/held_memory.h"
#include "lib/netaddr/prefix.h"

namespace http {

struct ServerSettings {
  std::string address;  // "host:port" (see listen_on())
  // A request head and body must arrive within this time from the start of the
  // request (for a kept-alive connection, from its first byte).
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(10);
  // A response must be written within this time from the end of its request head.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
  // How long a kept-alive connection waits for the next request; zero means read_timeout.
  std::chrono::nanoseconds idle_timeout{0};
  // The largest request head, request line included.
  std::size_t max_header_bytes = 1 << 20;
  // Each connection begins with a PROXY header (v1 or v2), taken only from a peer in
  // proxy_peers and read within read_timeout; its source is the remote address.
  bool proxy_protocol = false;
  std::vector<netaddr::Prefix> proxy_peers;
  // The process's descriptors, which the instance's own and its connections take
  // from; outlives the instance. The listener stops accepting while no more than
  // descriptor_headroom would stay free after the next connection. nullptr: no budget.
  DescriptorBudget* descriptors = nullptr;
  std::size_t descriptor_headroom = 0;
  // The process's bound on what HTTP/2 connections hold for peers that do not read,
  // shared by every instance; outlives the instance and its workers. nullptr: none.
  HeldMemory* held_memory = nullptr;
  // The caps every connection is admitted by, shared by the listeners they cover;
  // outlives the instance and its connections. A connection past one is closed at
  // once after accept (see Server::serve). The per-client cap counts the peer's
  // address, or with proxy_protocol the PROXY header's source, once the header is
  // read. nullptr: no caps.
  limits::ConnectionCaps* caps = nullptr;
  // Told of the instance's connections; outlives the instance. nullptr: none.
  ConnectionObserver* observer = nullptr;
};

}  // namespace http
