// Client address: whose address and port the service reports for a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/netaddr/address.h"
#include "lib/netaddr/prefix.h"

namespace http {

struct Request;

// The client address of one request: its text, the address that text parses to, and
// the client port.
struct ClientAddress {
  std::string text;                         // what the report and the access log show
  std::optional<netaddr::Address> address;  // nullopt when `text` is no IP address
  std::string_view port;                    // into the request, which outlives it
};

// Which forwarded-address headers a request may bring, and from where.
struct ForwardingRule {
  std::string header;       // canonical name of the trusted address header; empty: none
  std::string port_header;  // canonical name of the trusted port header; empty: none
  // Peers whose headers are trusted; empty: every peer (the headers are then as good
  // as the reachability of the listener).
  std::vector<netaddr::Prefix> proxies;
};

// The peer's address in a remote address text ("host:port", "[v6]:port"): trimmed,
// split and parsed; nullopt when it does not split or its host is no IP address (a
// zone such as "%eth0" is not accepted).
std::optional<netaddr::Address> peer_address(std::string_view remote_addr);

// Sets the request's remote address text and the peer bytes parsed from it; servers
// call it once per connection.
void set_remote_addr(Request& request, std::string remote_addr);

// The client address of `request` under `rule`. The headers count only when the peer
// is in rule.proxies (or that list is empty). X-Forwarded-For and Forwarded (its for=
// parameters; a quoted "[v6]:port" or "a.b.c.d:port") are walked from the right over
// every field line: the first address that is not in rule.proxies is the client, and
// an entry that does not parse ends the walk at the address to its right (the peer's
// when it is the last). Any other header gives its first value, when not empty,
// exactly as received. Otherwise, and when no header counts, the peer's address in its
// standard text form, or the empty text when the peer has none. The port is the port
// header's first value when it counts and is a port number, else the text after the
// last ":" of the remote address.
ClientAddress client_address(const Request& request, const ForwardingRule& rule);

}  // namespace http
