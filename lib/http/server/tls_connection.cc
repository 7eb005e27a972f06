#include "lib/http/server/tls_connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "lib/base/errno_text.h"
#include "lib/http/h2/h2_session.h"
#include "lib/http/server/endpoint_text.h"
#include "lib/http/server/h2_connection.h"
#include "lib/http/server/listen_address.h"
#include "lib/http/tls/certificate_store.h"
#include "lib/http/tls/key_pair.h"
#include "lib/http/tls/tls_context.h"
#include "lib/log/log.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using Clock = std::chrono::steady_clock;
constexpr auto token = asio::as_tuple(asio::use_awaitable);

// The connection's own ticket stays with its coroutine and passes on to the HTTP
// connection after the handshake; the handshake registers with the worker's set
// under a ticket of this count, which no one waits for. Never destroyed, so a
// ticket may outlive static destruction.
ConnectionCount& handshake_count() {
  static ConnectionCount* count = new ConnectionCount;
  return *count;
}

// One connection from acceptance to the end of its handshake, closed by its
// deadline or, if it is older than the grace of a fresh connection, by a shutdown.
// The TLS stream (OpenSSL's state) is made only once a TLS record has begun to
// arrive, so a silent connection holds little more than its socket.
class TlsHandshake final : public TrackedConnection, public std::enable_shared_from_this<TlsHandshake> {
 public:
  TlsHandshake(WorkerSocket socket, const CertificateStore& store, const ConnectionEnv& env, std::string remote_addr)
      : TrackedConnection(env.set, ConnectionTicket(handshake_count())),
        socket_(std::move(socket)),
        store_(store),
        timer_(socket_.get_executor()),
        timeout_(std::min(env.settings.read_timeout, env.settings.write_timeout)),
        observer_(env.settings.observer),
        remote_addr_(std::move(remote_addr)) {}

  // True when the stream is ready for HTTP; a failure has been answered or logged.
  asio::awaitable<bool> run() {
    accepted_ = Clock::now();
    deadline_ = accepted_ + timeout_;
    arm_timer();
    boost::system::error_code ec;
    auto local = socket_.local_endpoint(ec);
    local_addr_ = ec ? std::string("?") : endpoint_text(local);
    if (connection_set().shutting_down()) on_shutdown();
    bool ok = co_await handshake();
    done_ = true;
    timer_.cancel();
    if (!ok) close();
    co_return ok;
  }

  TlsStream take_stream() { return std::move(*stream_); }

  void on_shutdown() override {
    if (done_) return;
    auto grace = Http1Connection<TlsStream>::fresh_grace;
    if (Clock::now() - accepted_ >= grace) return close();
    deadline_ = std::min(deadline_, accepted_ + grace);
    arm_timer();
  }

 private:
  asio::awaitable<bool> handshake() {
    // A TLS record header first: plain HTTP is answered before OpenSSL sees it.
    std::array<char, 5> header{};
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(header), token);
    if (ec) co_return fail(ec);
    switch (classify_first_record(std::string_view(header.data(), header.size()))) {
      case FirstRecord::http:
        co_await answer_plain_http();
        co_return false;
      case FirstRecord::other:
        co_return fail("tls: first record does not look like a TLS handshake");
      case FirstRecord::tls:
        break;
    }
    // The context of this moment: a new certificate serves the handshakes that begin
    // after it. No suspension lies between reading it and the SSL that holds it.
    ssl::context* context = store_.get();
    if (!context) co_return fail("tls: no certificate yet");
    stream_.emplace(std::move(socket_), context->native_handle(), std::string_view(header.data(), header.size()));
    const bool certificate = SSL_CTX_get0_certificate(context->native_handle()) != nullptr;
    auto [hec] = co_await stream_->async_handshake(token);
    // A context waiting for its first certificate fails ordinary clients with "no
    // shared cipher", which would send an operator looking at the wrong thing.
    if (hec && !certificate && hec.category() == asio::error::get_ssl_category())
      co_return fail("tls: no certificate yet");
    if (hec) co_return fail(hec);
    co_return true;
  }

  // Writes the answer, then stops sending and reads what is left of the request
  // for a moment, so the peer reads the answer before a reset from unread bytes
  // could discard it.
  asio::awaitable<void> answer_plain_http() {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(http_to_https_answer), token);
    if (ec) co_return;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    deadline_ = std::min(deadline_, Clock::now() + Http1Connection<TlsStream>::linger);
    arm_timer();
    std::array<char, 4096> discard{};
    for (;;) {
      auto [rec, m] = co_await socket_.async_read_some(asio::buffer(discard), token);
      if (rec) co_return;
    }
  }

  bool fail(const boost::system::error_code& ec) { return fail(reason(ec)); }
  bool fail(const std::string& reason) {
    logging::print("http: TLS handshake error from " + remote_addr_ + ": " + reason);
    if (observer_) observer_->tls_handshake_failed();
    return false;
  }

  std::string reason(const boost::system::error_code& ec) const {
    if (timed_out_) return "read tcp " + connection_text() + ": i/o timeout";
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "EOF";
    if (ec.category() == asio::error::get_ssl_category()) {
      const char* text = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
      return text ? text : ec.message();
    }
    return "read tcp " + connection_text() + ": " + base::errno_text(ec.value());
  }

  // "local->remote", as the handshake's read failures name the connection.
  std::string connection_text() const { return local_addr_ + "->" + remote_addr_; }

  void arm_timer() {
    timer_.expires_at(deadline_);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->done_) return;
      if (Clock::now() < self->deadline_) return self->arm_timer();
      self->timed_out_ = true;
      self->close();
    });
  }

  void close() {
    boost::system::error_code ec;
    (stream_ ? stream_->next_layer() : socket_).close(ec);
  }

  WorkerSocket socket_;  // until the first record has begun
  const CertificateStore& store_;
  std::optional<TlsStream> stream_;
  asio::steady_timer timer_;
  std::chrono::nanoseconds timeout_;
  ConnectionObserver* observer_;
  std::string remote_addr_, local_addr_;
  Clock::time_point accepted_, deadline_;
  bool done_ = false, timed_out_ = false;
};

}  // namespace

FirstRecord classify_first_record(std::string_view header) {
  constexpr unsigned char alert = 21, handshake = 22;
  if (header.size() < 5) return FirstRecord::other;
  auto type = static_cast<unsigned char>(header[0]);
  unsigned version = static_cast<unsigned char>(header[1]) << 8 | static_cast<unsigned char>(header[2]);
  if ((type == alert || type == handshake) && version < 0x1000) return FirstRecord::tls;
  for (std::string_view method : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"})
    if (header.substr(0, 5) == method) return FirstRecord::http;
  return FirstRecord::other;
}

asio::awaitable<void> serve_tls_connection(WorkerSocket socket, ConnectionEnv env, ConnectionTicket ticket,
                                           std::string remote_addr, std::shared_ptr<const CertificateStore> store) {
  auto handshake = std::make_shared<TlsHandshake>(std::move(socket), *store, env, remote_addr);
  if (!co_await handshake->run()) co_return;
  TlsStream stream = handshake->take_stream();
  handshake.reset();

  SSL* tls = stream.native_handle();
  // A TLS-ALPN-01 validation ends with its handshake (RFC 8737, 3).
  if (negotiated_alpn(tls) == alpn_acme_tls) co_return;
  if (negotiated_alpn(tls) != alpn_h2) {
    co_await serve_http1(std::move(stream), env, std::move(ticket), std::move(remote_addr));
    co_return;
  }
  auto session = H2Session::create(env.handler, std::move(remote_addr), SSL_version(tls),
                                   SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(tls)));
  if (!session) {
    logging::print("http2: " + session.error().message);
    co_return;
  }
  co_await serve_h2(std::move(stream), env, std::move(ticket), std::move(*session));
}

namespace {

// Publishes `context` for the handshakes that begin from now on.
void publish(CertificateStore& store, ssl::context context) {
  const std::int64_t not_after = not_after_epoch(SSL_CTX_get0_certificate(context.native_handle()));
  store.replace(std::make_unique<ssl::context>(std::move(context)));
  store.set_not_after(not_after);
}

}  // namespace

base::Result<void> Server::serve_tls(const std::string& cert_path, const std::string& key_path,
                                     std::shared_ptr<CertificateStore> store) {
  if (!store) store = std::make_shared<CertificateStore>();
  auto load = [&]() -> base::Result<void> {
    auto loaded = load_server_context(cert_path, key_path);
    if (!loaded) return loaded.error();
    publish(*store, std::move(**loaded));
    return {};
  };
  return serve_with(
      [store](WorkerSocket socket, ConnectionEnv env, ConnectionTicket ticket, std::string remote_addr) {
        return serve_tls_connection(std::move(socket), env, std::move(ticket), std::move(remote_addr), store);
      },
      load);
}

base::Result<void> Server::serve_tls(std::shared_ptr<ssl::context> context, std::shared_ptr<CertificateStore> store) {
  if (!store) store = std::make_shared<CertificateStore>();
  publish(*store, std::move(*context));
  return serve_tls(std::shared_ptr<const CertificateStore>(std::move(store)));
}

base::Result<void> Server::serve_tls(std::shared_ptr<const CertificateStore> store) {
  return serve_with([store](WorkerSocket socket, ConnectionEnv env, ConnectionTicket ticket, std::string remote_addr) {
    return serve_tls_connection(std::move(socket), env, std::move(ticket), std::move(remote_addr), store);
  });
}

}  // namespace http
