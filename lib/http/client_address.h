// Client address: whose address the service reports for a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/http/request.h"
#include "lib/netaddr/address.h"

namespace http {

// The client address of one request: its text, and the address that text parses to.
struct ClientAddress {
  std::string text;                         // what the report and the access log show
  std::optional<netaddr::Address> address;  // nullopt when `text` is no IP address
};

// The peer's address in a remote address text ("host:port", "[v6]:port"): trimmed,
// split and parsed; nullopt when it does not split or its host is no IP address (a
// zone such as "%eth0" is not accepted).
std::optional<netaddr::Address> peer_address(std::string_view remote_addr);

// Sets the request's remote address text and the peer bytes parsed from it; servers
// call it once per connection.
void set_remote_addr(Request& request, std::string remote_addr);

// The client address of `request`: the first value of header `trusted_header` (a
// canonical name; empty means none) when present and not empty, exactly as received,
// with the address it parses to; otherwise the peer's address in its standard text
// form (netaddr::to_string), or the empty text when the peer has none.
ClientAddress client_address(const Request& request, std::string_view trusted_header);

}  // namespace http
