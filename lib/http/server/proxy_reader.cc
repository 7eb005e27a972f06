#include "lib/http/server/proxy_reader.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "lib/http/server/endpoint_text.h"
#include "lib/http/server/proxy_header.h"
#include "lib/log/log.h"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ProxyHeader failed_read(bool nothing_read, const boost::system::error_code& ec) {
  ProxyHeader failed;
  failed.status = ProxyHeader::Status::malformed;
  failed.error = nothing_read && (ec == asio::error::eof || !ec) ? "connection closed before the header"
                                                                 : "header cut short: " + ec.message();
  return failed;
}

// Looks at what has come without taking it (MSG_PEEK) until the header is whole, then
// takes exactly its bytes, so what follows stays in the socket for the HTTP or TLS
// reader: two system calls for a header that came in one piece, where reading only as
// many bytes as the header was known to need took one call a byte of a v1 line. A
// header that is still incomplete waits for more bytes to come, which the reactor
// reports as a fresh readiness.
asio::awaitable<ProxyHeader> read_header(WorkerSocket& socket) {
  constexpr std::size_t v1_longest = 107;
  const int fd = socket.native_handle();
  std::string bytes;
  std::size_t seen = 0;
  for (;;) {
    ProxyHeader h = parse_proxy_header(std::string_view(bytes.data(), seen));
    if (h.status == ProxyHeader::Status::malformed) co_return h;
    if (h.status == ProxyHeader::Status::complete) {
      const ssize_t n = ::recv(fd, bytes.data(), h.size, MSG_DONTWAIT);  // peeked: all there
      if (n != static_cast<ssize_t>(h.size))
        co_return failed_read(false, boost::system::error_code(n < 0 ? errno : EIO, boost::system::system_category()));
      co_return h;
    }
    bytes.resize(std::max(h.size, v1_longest));
    const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return failed_read(seen == 0, asio::error::eof);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      co_return failed_read(seen == 0, boost::system::error_code(errno, boost::system::system_category()));
    if (n < 0 || static_cast<std::size_t>(n) == seen) {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return failed_read(seen == 0, ec);
      continue;
    }
    seen = static_cast<std::size_t>(n);
  }
}

}  // namespace

asio::awaitable<std::optional<ProxiedRemote>> read_proxy_header(WorkerSocket& socket, const tcp::endpoint& peer,
                                                                const std::vector<netaddr::Prefix>& proxies,
                                                                std::chrono::nanoseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  const std::string peer_text = endpoint_text(peer);
  if (!netaddr::contains(proxies, endpoint_address(peer))) {
    logging::print("http: PROXY header error from " + peer_text + ": not a trusted proxy");
    co_return std::nullopt;
  }
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto done = co_await (read_header(socket) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (done.index() == 1) {
    logging::print("http: PROXY header error from " + peer_text + ": no whole header within the read timeout");
    co_return std::nullopt;
  }
  const ProxyHeader& h = std::get<0>(done);
  if (h.status != ProxyHeader::Status::complete) {
    logging::print("http: PROXY header error from " + peer_text + ": " + h.error);
    co_return std::nullopt;
  }
  if (h.local) co_return ProxiedRemote{endpoint_address(peer), peer_text};
  asio::ip::address_v6::bytes_type b;
  std::copy(h.source.bytes.begin(), h.source.bytes.end(), b.begin());
  asio::ip::address_v6 v6(b);
  const asio::ip::address source =
      v6.is_v4_mapped() ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6)) : asio::ip::address(v6);
  co_return ProxiedRemote{h.source, endpoint_text(tcp::endpoint(source, h.source_port))};
}

}  // namespace http
