// Server: one HTTP server instance, listening on one address and served once.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/request.h"
#include "lib/http/server/connection_set.h"
#include "lib/http/server/http1_connection.h"
#include "lib/http/server/listening_socket.h"
#include "lib/http/server/server_error.h"
#include "lib/http/server/server_settings.h"
#include "lib/http/server/worker_pool.h"

namespace boost::asio::ssl {
class context;
}

namespace http {

class CertificateStore;

// An accepted TCP connection, bound to the io_context of the worker that serves it.
using WorkerSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

class Server {
 public:
  // What serves one accepted connection; it is called, and runs, on the socket's
  // worker thread, where a copy of it may outlive the serve call that took it (a
  // connection accepted just before a listener restarts): what it captures, it holds
  // by value.
  using Start = std::function<boost::asio::awaitable<void>(WorkerSocket socket, ConnectionEnv env,
                                                           ConnectionTicket ticket, std::string remote_addr)>;

  // The instance's connections run on `pool` and call `handler`; both outlive it.
  Server(WorkerPool& pool, ServerSettings settings, Handler& handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Shuts the instance down first if it is still serving.
  ~Server();

  // Listens on the address and serves HTTP/1.x connections, blocking the calling
  // thread, until the instance is shut down: then (and when called after shutdown())
  // it returns the server-closed error (is_server_closed()). It returns any other
  // error when listening fails (listen_on() texts) or accepting fails for good
  // ("accept tcp <address>: accept4: <reason>"). Temporary accept failures are logged
  // and retried after 5 ms, doubling up to 1 s.
  // A connection past one of settings().caps is written a fixed 503 answer with
  // "Connection: close", if one non-blocking write takes it, and closed unread; under
  // serve_tls() and serve_with() it is closed at once (no TLS handshake). Each window
  // of refusals is logged a second after its first, a line a cap: "http: Refused N
  // connections over ...".
  base::Result<void> serve();

  // Listens, then reads the certificate file and then the key file (each whole,
  // anew at every call) into the TLS configuration, whose failure closes the socket
  // and is returned ("open <path>: ...", "tls: ..."); then serves TLS connections,
  // HTTP/2 when ALPN chose "h2" and HTTP/1.1 otherwise, until shut down. Ends like
  // serve(). Defined in tls_connection.cc.
  // With `store`, the context is published there (and its notAfter noted), where
  // the listener of the next reload finds it too.
  base::Result<void> serve_tls(const std::string& cert_path, const std::string& key_path,
                               std::shared_ptr<CertificateStore> store = nullptr);
  // serve_tls() with a context already made (load_server_context), as a reload that
  // checked the key pair before replacing the instance serving does.
  base::Result<void> serve_tls(std::shared_ptr<boost::asio::ssl::context> context,
                               std::shared_ptr<CertificateStore> store = nullptr);

  // Serves TLS connections with the context `store` holds at each handshake (see
  // serve_tls_connection); ends like serve(). Defined in tls_connection.cc.
  base::Result<void> serve_tls(std::shared_ptr<const CertificateStore> store);

  // serve() with another connection protocol: listens, runs `after_listen` (whose
  // failure closes the socket and is returned), then hands each accepted connection
  // to `start`, spawned on its worker.
  base::Result<void> serve_with(Start start, const std::function<base::Result<void>()>& after_listen = {});

  // Before serving: accept on `socket`, a listening socket handed over by the
  // previous instance on the same address, instead of opening one.
  void adopt(ListeningSocket socket);

  // The first half of a graceful shutdown that leaves the address listening: stops
  // accepting (serve() returns), marks the instance as shutting down and tells its
  // connections, and returns the listening socket still open, for the instance that
  // takes over the address; connection attempts meanwhile wait in its backlog. The
  // socket is empty when the instance never listened (or was shut down before).
  // Finish with shutdown(), which then waits for the connections. Same thread rules
  // as shutdown().
  ListeningSocket hand_over();

  // The first half of shutdown(), which returns without waiting for the connections.
  void begin_shutdown();

  // The graceful shutdown: marks the instance as shutting down, closes the listening
  // socket at once (serve() returns), closes idle connections (and those accepted
  // more than 5 s ago that have not begun a request), lets every other connection
  // finish its current response and close, and returns when none is left or when
  // `deadline` has passed; then its error is "context deadline exceeded"
  // (ServerErrc::deadline_exceeded) and the connections left go on under their own
  // deadlines. Its other error is the failure to close the listening socket.
  // Thread-safe; must not be called from a worker or the serving thread. Each call
  // waits for the connections again; after the pool has stopped it returns at once.
  base::Result<void> shutdown(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  // True when the instance has been shut down (or handed over) and has no connection left.
  bool drained();

  // Blocks until the socket listens, then returns its port; returns 0 when serving
  // ended without listening. Only while serve() has been or is about to be called.
  std::uint16_t wait_until_listening();

  // True from when the socket listens (and, for TLS, the key pair is loaded) until
  // serving ends, the socket closed or handed over. Thread-safe.
  bool accepting() const noexcept { return accepting_.load(std::memory_order_acquire); }

  const ServerSettings& settings() const noexcept { return settings_; }

 private:
  boost::asio::awaitable<void> accept_loop(Start start, base::Result<void>& result);
  // A descriptor for the next connection, waiting while the budget has none to spare;
  // empty without a budget or once the listener is closing.
  boost::asio::awaitable<DescriptorBudget::Slot> take_descriptor();
  // Ends serving, keeping the listening socket in handed_ when `keep_socket`; false
  // when the instance had been stopped before.
  bool stop_serving(bool keep_socket);
  void serve_connection(const Start& start, WorkerSocket socket, std::size_t worker,
                        const boost::asio::ip::tcp::endpoint& peer, DescriptorBudget::Slot slot,
                        limits::ConnectionCaps::Hold hold);
  static boost::asio::awaitable<void> serve_behind_proxy(Start start, WorkerSocket socket, ConnectionEnv env,
                                                         ConnectionTicket ticket, boost::asio::ip::tcp::endpoint peer,
                                                         std::string_view refusal);
  // Whether the caps, if any, admit the connection from `peer` (false: it is past
  // one); what it holds of them goes into `hold`.
  bool admit(const boost::asio::ip::tcp::endpoint& peer, limits::ConnectionCaps::Hold& hold);
  void close_listener(bool keep_socket);
  void set_accepting(bool on);
  void tell_connections();

  WorkerPool& pool_;
  const ServerSettings settings_;
  Handler& handler_;
  std::vector<std::shared_ptr<ConnectionSet>> sets_;  // one per worker
  ConnectionCount count_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> accepting_{false};

  boost::asio::io_context listener_{1};
  boost::asio::ip::tcp::acceptor acceptor_{listener_};
  boost::asio::steady_timer retry_timer_{listener_};  // accept retries and pauses
  std::chrono::steady_clock::time_point paused_logged_{};
  std::string listen_text_;                 // the bound address, for accept errors
  std::string_view refusal_;                // what a connection past a cap is sent; set before serving
  bool closing_ = false;                    // on the serving thread only
  std::optional<base::Error> close_error_;  // written on the serving thread before serve() ends
  ListeningSocket adopted_;                 // given before serve(), taken by it
  ListeningSocket handed_;                  // written on the serving thread before serve() ends

  std::mutex mutex_;
  std::condition_variable changed_;
  bool serving_ = false, closed_ = false, serve_done_ = false, told_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace http
