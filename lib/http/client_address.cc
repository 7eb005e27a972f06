#include "lib/http/client_address.h"

#include <utility>

#include "lib/http/host_port.h"

namespace http {
namespace {

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Every request of a connection has the same peer: the text of the last one this
// thread wrote is kept, which spares GET / a third of its address work.
const std::string& peer_text(const netaddr::Address& peer) {
  thread_local netaddr::Address last{};
  thread_local std::string text = netaddr::to_string(last);
  if (peer != last) {
    text = netaddr::to_string(peer);
    last = peer;
  }
  return text;
}

}  // namespace

std::optional<netaddr::Address> peer_address(std::string_view remote_addr) {
  const auto parts = split_host_port(trim(remote_addr));
  if (!parts) return std::nullopt;
  return netaddr::parse_address(parts->host);
}

void set_remote_addr(Request& request, std::string remote_addr) {
  request.peer = peer_address(remote_addr);
  request.remote_addr = std::move(remote_addr);
}

ClientAddress client_address(const Request& request, std::string_view trusted_header) {
  if (!trusted_header.empty()) {
    const std::string_view value = request.headers.first(trusted_header);
    if (!value.empty()) return {std::string(value), netaddr::parse_address(value)};
  }
  if (!request.peer) return {};
  return {peer_text(*request.peer), request.peer};
}

}  // namespace http
