#include "lib/http/server/proxy_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/http/server/endpoint_text.h"
#include "lib/http/server/proxy_header.h"
#include "lib/log/log.h"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

netaddr::Address address_of(const tcp::endpoint& endpoint) {
  const asio::ip::address a = endpoint.address();
  netaddr::Address out;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return netaddr::ipv4_address(b[0], b[1], b[2], b[3]);
  }
  const auto b = a.to_v6().to_bytes();
  std::copy(b.begin(), b.end(), out.bytes.begin());
  return out;
}

// Reads exactly as many bytes as the header asks for at each step, so the bytes after
// it stay in the socket for the HTTP or TLS reader.
asio::awaitable<ProxyHeader> read_header(WorkerSocket& socket) {
  std::string bytes;
  for (;;) {
    ProxyHeader h = parse_proxy_header(bytes);
    if (h.status != ProxyHeader::Status::incomplete) co_return h;
    const std::size_t have = bytes.size();
    bytes.resize(h.size);
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(bytes.data() + have, h.size - have),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
      ProxyHeader failed;
      failed.status = ProxyHeader::Status::malformed;
      failed.error = have == 0 && ec == asio::error::eof ? "connection closed before the header"
                                                         : "header cut short: " + ec.message();
      co_return failed;
    }
  }
}

}  // namespace

asio::awaitable<std::optional<std::string>> read_proxy_header(WorkerSocket& socket, const tcp::endpoint& peer,
                                                              const std::vector<netaddr::Prefix>& proxies,
                                                              std::chrono::nanoseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  const std::string peer_text = endpoint_text(peer);
  if (!netaddr::contains(proxies, address_of(peer))) {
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
  if (h.local) co_return peer_text;
  asio::ip::address_v6::bytes_type b;
  std::copy(h.source.bytes.begin(), h.source.bytes.end(), b.begin());
  asio::ip::address_v6 v6(b);
  const asio::ip::address source =
      v6.is_v4_mapped() ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6)) : asio::ip::address(v6);
  co_return endpoint_text(tcp::endpoint(source, h.source_port));
}

}  // namespace http
