#include "lib/http/client_address.h"

#include <utility>

#include "lib/http/host_port.h"
#include "lib/http/request.h"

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

bool is_port(std::string_view s) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// A node of a forwarded chain: an address, "[v6]" or "[v6]:port", or "a.b.c.d:port"
// (RFC 7239 section 6; proxies that add ports to X-Forwarded-For write them alike).
std::optional<netaddr::Address> parse_node(std::string_view node) {
  if (!node.empty() && node.front() == '[') {
    const std::size_t close = node.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = node.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return std::nullopt;
    return netaddr::parse_address(node.substr(1, close - 1));
  }
  const std::size_t colon = node.find(':');
  if (colon != std::string_view::npos && node.find(':', colon + 1) == std::string_view::npos) {
    if (!is_port(node.substr(colon + 1))) return std::nullopt;
    node = node.substr(0, colon);
  }
  return netaddr::parse_address(node);
}

// The for= node of one Forwarded element ("for=192.0.2.60;proto=http;by=..."), its
// quotes removed; empty when the element has none.
std::string_view forwarded_for(std::string_view element) {
  while (!element.empty()) {
    const std::size_t semicolon = element.find(';');
    const std::string_view pair = trim(element.substr(0, semicolon));
    element = semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(pair.substr(0, eq));
    if (key.size() != 3 || (key[0] | 0x20) != 'f' || (key[1] | 0x20) != 'o' || (key[2] | 0x20) != 'r') continue;
    std::string_view value = trim(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

// Splits a field value at the commas outside quoted strings (a Forwarded value may
// quote one), calling `each` on every element from the right; stops when it returns
// false.
template <class Each>
bool each_from_right(std::string_view value, Each&& each) {
  std::size_t end = value.size();
  bool quoted = false;
  for (std::size_t i = value.size(); i-- > 0;) {
    if (value[i] == '"') quoted = !quoted;
    if (value[i] != ',' || quoted) continue;
    if (!each(trim(value.substr(i + 1, end - i - 1)))) return false;
    end = i;
  }
  return each(trim(value.substr(0, end)));
}

// The walk of X-Forwarded-For or Forwarded from the right, over every field line.
std::optional<netaddr::Address> walk_chain(const std::vector<std::string>& lines, bool forwarded,
                                           const std::vector<netaddr::Prefix>& proxies) {
  std::optional<netaddr::Address> client;
  for (std::size_t line = lines.size(); line-- > 0;) {
    const bool more = each_from_right(lines[line], [&](std::string_view element) {
      const auto address = parse_node(forwarded ? forwarded_for(element) : element);
      if (!address) return false;  // the address to its right (or none) stands
      client = address;
      return netaddr::contains(proxies, *address);
    });
    if (!more) break;
  }
  return client;
}

std::string_view connection_port(const Request& request) {
  const std::size_t colon = request.remote_addr.rfind(':');
  return colon == std::string::npos ? std::string_view() : std::string_view(request.remote_addr).substr(colon + 1);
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

ClientAddress client_address(const Request& request, const ForwardingRule& rule) {
  ClientAddress out;
  const bool trusted = (!rule.header.empty() || !rule.port_header.empty()) &&
                       (rule.proxies.empty() || (request.peer && netaddr::contains(rule.proxies, *request.peer)));
  out.port = connection_port(request);
  if (trusted && !rule.port_header.empty()) {
    const std::string_view port = request.headers.first(rule.port_header);
    if (is_port(port)) out.port = port;
  }
  if (trusted && !rule.header.empty()) {
    const bool forwarded = rule.header == "Forwarded";
    if (forwarded || rule.header == "X-Forwarded-For") {
      if (const std::vector<std::string>* lines = request.headers.find(rule.header)) {
        if (auto address = walk_chain(*lines, forwarded, rule.proxies)) {
          out.text = netaddr::to_string(*address);
          out.address = address;
          return out;
        }
      }
    } else if (const std::string_view value = request.headers.first(rule.header); !value.empty()) {
      out.text = std::string(value);
      out.address = netaddr::parse_address(value);
      return out;
    }
  }
  if (request.peer) {
    out.text = peer_text(*request.peer);
    out.address = request.peer;
  }
  return out;
}

}  // namespace http
