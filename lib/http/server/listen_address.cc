#include "lib/http/server/listen_address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/base/ascii.h"
#include "lib/base/errno_text.h"
#include "lib/http/server/endpoint_text.h"

namespace http {
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

base::Error address_error(std::string_view address, std::string_view why) {
  return base::make_error(std::errc::invalid_argument, "address " + std::string(address) + ": " + std::string(why));
}

base::Error listen_error(const base::Error& cause) { return base::Error{cause.code, "listen tcp: " + cause.message}; }

// The failure of system call `op` on the socket for `shown`, the address as resolved.
base::Error call_error(std::string_view shown, std::string_view op, const boost::system::error_code& ec) {
  return base::Error{std::error_code(ec.value(), std::system_category()),
                     "listen tcp " + std::string(shown) + ": " + std::string(op) + ": " + base::errno_text(ec.value())};
}

base::Result<unsigned short> resolve_port(const std::string& port) {
  if (port.empty()) return static_cast<unsigned short>(0);
  bool digits = port.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return address_error(port, "invalid port");
    }
    return static_cast<unsigned short>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr)
    return base::make_error(std::errc::invalid_argument, "lookup tcp/" + port + ": unknown port");
  return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
}

// The address of `host` (not empty): a literal, or the first IPv4 (else IPv6)
// address the resolver gives.
base::Result<ip::address> resolve_host(const std::string& host) {
  boost::system::error_code ec;
  ip::address literal = ip::make_address(host, ec);
  if (!ec) return literal;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, &freeaddrinfo);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? std::string("no such host")
                      : rc == EAI_SYSTEM                   ? base::errno_text(errno)
                                                           : std::string(gai_strerror(rc));
    if (!why.empty()) why[0] = base::ascii_lower(why[0]);
    return base::make_error(std::errc::invalid_argument, "lookup " + host + ": " + why);
  }
  std::optional<ip::address> v6;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      return ip::address(ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    }
    if (a->ai_family == AF_INET6 && !v6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      v6 = ip::address_v6(bytes, sin6->sin6_scope_id);
    }
  }
  if (v6) return *v6;
  return base::make_error(std::errc::invalid_argument, "lookup " + host + ": no such host");
}

// Two SO_REUSEADDR sockets may both bind a port on which nothing listens yet; the
// second listen(2) then fails. Binding and listening as one step within the process
// makes two listeners given the same address fail at bind, with the port in use.
std::mutex bind_listen_mutex;

base::Result<void> open_bind_listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dual_stack,
                                    std::string_view shown) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return call_error(shown, "socket", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && dual_stack) acceptor.set_option(ip::v6_only(false), ec);
  if (ec) {
    acceptor.close();
    return call_error(shown, "setsockopt", ec);
  }
  std::lock_guard lock(bind_listen_mutex);
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close();
    return call_error(shown, "bind", ec);
  }
  acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return call_error(shown, "listen", ec);
  }
  return {};
}

}  // namespace

base::Result<void> listen_on(tcp::acceptor& acceptor, std::string_view address) {
  auto split = split_host_port(address);
  if (!split) return listen_error(split.error());
  auto port = resolve_port(std::string(split->port));
  if (!port) return listen_error(port.error());
  if (split->host.empty()) {
    std::string shown = ":" + std::to_string(*port);
    auto r = open_bind_listen(acceptor, tcp::endpoint(ip::address_v6::any(), *port), true, shown);
    if (r || r.error().code != std::error_code(EAFNOSUPPORT, std::system_category())) return r;
    return open_bind_listen(acceptor, tcp::endpoint(ip::address_v4::any(), *port), false, shown);
  }
  auto host = resolve_host(std::string(split->host));
  if (!host) return listen_error(host.error());
  tcp::endpoint endpoint(*host, *port);
  return open_bind_listen(acceptor, endpoint, false, endpoint_text(endpoint));
}

}  // namespace http
