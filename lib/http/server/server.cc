#include "lib/http/server/server.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "lib/base/block_pool.h"
#include "lib/base/errno_text.h"
#include "lib/http/server/endpoint_text.h"
#include "lib/http/server/listen_address.h"
#include "lib/http/server/proxy_reader.h"
#include "lib/log/log.h"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Failures of accept(2) that concern one pending connection or a passing shortage of
// resources; the listening socket itself is still good.
bool temporary_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// An instance's own descriptors: its io_context's reactor (epoll, its interrupter,
// its timer) and its listening socket.
constexpr std::size_t instance_descriptors = 4;

// A delay as Go prints durations of whole milliseconds ("5ms", "1s").
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0 && d.count() != 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// The answer of a plain HTTP/1 connection past a cap: fixed bytes, sent before any
// request is read, that end the connection.
constexpr std::string_view http1_refusal =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
    "Content-Length: 24\r\n\r\n503 too many connections";

// A connection past a cap costs one write at most, never a read or a handshake: a
// client that opens connections in a loop gets nothing more out of the server. The
// refusal that opens a report window logs the window a second later, on the
// connection's worker, which outlives every server instance.
void refuse_connection(WorkerSocket& socket, std::string_view answer, limits::ConnectionCaps& caps) {
  // What the socket's buffer does not take at once is dropped: a refusal waits for nothing.
  if (!answer.empty())
    static_cast<void>(::send(socket.native_handle(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
  boost::system::error_code ec;
  socket.close(ec);
  if (!caps.open_report()) return;
  auto timer = std::make_shared<asio::steady_timer>(socket.get_executor(), std::chrono::seconds(1));
  timer->async_wait([timer, &caps](const boost::system::error_code&) {
    for (const std::string& line : caps.report()) logging::print("http: " + line);
  });
}

}  // namespace

Server::Server(WorkerPool& pool, ServerSettings settings, Handler& handler)
    : pool_(pool), settings_(std::move(settings)), handler_(handler) {
  sets_.reserve(pool.size());
  for (std::size_t i = 0; i < pool.size(); ++i) sets_.push_back(std::make_shared<ConnectionSet>(shutting_down_));
  if (settings_.descriptors) settings_.descriptors->hold(instance_descriptors);
}

Server::~Server() {
  shutdown();
  if (settings_.descriptors) {
    settings_.descriptors->forget(this);
    settings_.descriptors->give(instance_descriptors);
  }
}

base::Result<void> Server::serve() {
  refusal_ = http1_refusal;
  return serve_with([](WorkerSocket socket, ConnectionEnv env, ConnectionTicket ticket, std::string remote_addr) {
    return serve_http1(std::move(socket), env, std::move(ticket), std::move(remote_addr));
  });
}

base::Result<void> Server::serve_with(Start start, const std::function<base::Result<void>()>& after_listen) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return server_closed_error();
    if (serving_)
      return base::Error{ServerErrc::already_serving, make_error_code(ServerErrc::already_serving).message()};
    serving_ = true;
  }
  struct Done {
    Server& s;
    ~Done() {
      std::lock_guard lock(s.mutex_);
      s.serve_done_ = true;
      s.changed_.notify_all();
    }
  } done{*this};

  boost::system::error_code ec;
  if (adopted_.valid()) {
    tcp protocol = adopted_.protocol();
    acceptor_.assign(protocol, adopted_.release(), ec);
    if (ec)
      return base::Error{std::error_code(ec.value(), std::system_category()),
                         "listen tcp " + settings_.address + ": " + base::errno_text(ec.value())};
  } else if (auto r = listen_on(acceptor_, settings_.address); !r) {
    return r;
  }
  tcp::endpoint local = acceptor_.local_endpoint(ec);
  listen_text_ = endpoint_text(local);
  {
    std::lock_guard lock(mutex_);
    port_ = local.port();
    changed_.notify_all();
  }
  if (after_listen) {
    if (auto r = after_listen(); !r) {
      acceptor_.close(ec);
      return r;
    }
  }
  base::Result<void> result = server_closed_error();
  asio::co_spawn(listener_, accept_loop(std::move(start), result), asio::detached);
  set_accepting(true);
  listener_.run();
  set_accepting(false);
  return result;
}

asio::awaitable<void> Server::accept_loop(Start start, base::Result<void>& result) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  std::chrono::milliseconds delay{0};
  for (;;) {
    DescriptorBudget::Slot slot = co_await take_descriptor();
    if (closing_) co_return;
    std::size_t worker = pool_.next_index();
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor_.async_accept(pool_.context(worker), peer, token);
    // A connection accepted just before the listener closed is served all the same;
    // it is answered with "Connection: close", as the instance is shutting down.
    if (!ec) {
      limits::ConnectionCaps::Hold hold;
      if (admit(peer, hold)) {
        serve_connection(start, std::move(socket), worker, peer, std::move(slot), std::move(hold));
      } else {
        if (settings_.observer) settings_.observer->accepted();
        refuse_connection(socket, refusal_, *settings_.caps);
      }
    }
    if (closing_) co_return;  // result stays server-closed
    if (!ec) {
      delay = std::chrono::milliseconds(0);
      continue;
    }
    std::string text = "accept tcp " + listen_text_ + ": accept4: " + base::errno_text(ec.value());
    if (!temporary_accept_error(ec)) {
      result = base::Error{std::error_code(ec.value(), std::system_category()), text};
      acceptor_.close(ec);
      co_return;
    }
    if (settings_.observer) settings_.observer->refused();
    delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(2 * delay, std::chrono::milliseconds(1000));
    logging::print("http: Accept error: " + text + "; retrying in " + duration_text(delay));
    retry_timer_.expires_after(delay);
    co_await retry_timer_.async_wait(token);
    if (closing_) co_return;
  }
}

// The listener stops accepting rather than meet EMFILE: connection attempts wait in the
// backlog until a connection closes and wakes it, and no accept(2) spins meanwhile.
asio::awaitable<DescriptorBudget::Slot> Server::take_descriptor() {
  DescriptorBudget* budget = settings_.descriptors;
  while (budget && !closing_) {
    if (budget->take_or_wait(settings_.descriptor_headroom, this,
                             [this] { asio::post(listener_, [this] { retry_timer_.cancel(); }); }))
      co_return DescriptorBudget::Slot(budget);
    const auto now = std::chrono::steady_clock::now();
    if (paused_logged_ == std::chrono::steady_clock::time_point{} || now - paused_logged_ >= std::chrono::seconds(10)) {
      paused_logged_ = now;
      logging::print("http: Accept paused on " + listen_text_ + ": " + std::to_string(budget->used()) + " of " +
                     std::to_string(budget->limit()) + " descriptors taken, " +
                     std::to_string(settings_.descriptor_headroom) + " kept in reserve");
    }
    retry_timer_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await retry_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return DescriptorBudget::Slot();
}

// The total cap is counted at accept; the per-client cap too, unless the client is
// known only from the PROXY header still to come.
bool Server::admit(const tcp::endpoint& peer, limits::ConnectionCaps::Hold& hold) {
  limits::ConnectionCaps* caps = settings_.caps;
  if (!caps) return true;
  return caps->admit(hold) && (settings_.proxy_protocol || caps->admit_client(hold, endpoint_address(peer)));
}

void Server::serve_connection(const Start& start, WorkerSocket socket, std::size_t worker, const tcp::endpoint& peer,
                              DescriptorBudget::Slot slot, limits::ConnectionCaps::Hold hold) {
  if (settings_.observer) settings_.observer->accepted();
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  ConnectionTicket ticket(count_, std::move(slot), std::move(hold));
  ConnectionEnv env{handler_, settings_, *sets_[worker]};
  // The connection's coroutine is made on its worker: made here, its frames would lie
  // in this thread's arena among the sockets' lasting state, and the pages they took
  // could not go back to the system once the connection waits or ends.
  asio::post(pool_.context(worker),
             asio::bind_allocator(base::PoolAllocator<void>{}, [this, start, socket = std::move(socket), env,
                                                                ticket = std::move(ticket), peer, worker]() mutable {
               auto& context = pool_.context(worker);
               if (settings_.proxy_protocol)
                 asio::co_spawn(context,
                                serve_behind_proxy(start, std::move(socket), env, std::move(ticket), peer, refusal_),
                                asio::detached);
               else
                 asio::co_spawn(context, start(std::move(socket), env, std::move(ticket), endpoint_text(peer)),
                                asio::detached);
             }));
}

// The connection's remote address comes from its PROXY header; a connection without
// a good one is closed (read_proxy_header logged why). The per-client cap counts
// that address, the client's, not the proxy's, which all connections share.
asio::awaitable<void> Server::serve_behind_proxy(Start start, WorkerSocket socket, ConnectionEnv env,
                                                 ConnectionTicket ticket, tcp::endpoint peer,
                                                 std::string_view refusal) {
  auto remote = co_await read_proxy_header(socket, peer, env.settings.proxy_peers, env.settings.read_timeout);
  if (!remote) co_return;
  if (limits::ConnectionCaps* caps = env.settings.caps;
      caps && !caps->admit_client(ticket.caps_hold(), remote->address)) {
    refuse_connection(socket, refusal, *caps);
    co_return;
  }
  co_await start(std::move(socket), env, std::move(ticket), std::move(remote->text));
}

// On the serving thread only, so the observer hears each change once and in order.
void Server::set_accepting(bool on) {
  if (accepting_.exchange(on) != on && settings_.observer) settings_.observer->listening(on);
}

void Server::close_listener(bool keep_socket) {
  closing_ = true;
  set_accepting(false);
  if (settings_.descriptors) settings_.descriptors->forget(this);
  retry_timer_.cancel();
  boost::system::error_code ec;
  if (keep_socket && acceptor_.is_open()) {
    tcp protocol = acceptor_.local_endpoint(ec).protocol();
    int fd = acceptor_.release(ec);  // a pending accept ends with operation_aborted
    if (!ec) {
      handed_ = ListeningSocket(protocol, fd);
      return;
    }
  }
  acceptor_.close(ec);
  if (ec)
    close_error_ = base::Error{std::error_code(ec.value(), std::system_category()),
                               "close tcp " + listen_text_ + ": " + base::errno_text(ec.value())};
}

bool Server::stop_serving(bool keep_socket) {
  std::unique_lock lock(mutex_);
  if (closed_) return false;
  closed_ = true;
  shutting_down_ = true;
  if (serving_) {
    asio::post(listener_, [this, keep_socket] { close_listener(keep_socket); });
    changed_.wait(lock, [this] { return serve_done_; });
  }
  return true;
}

// Once serving has returned no connection is accepted any more: each worker now
// closes what is idle, and the rest close after their current response. Nothing
// waits for the workers here, so a worker held by a handler cannot hold a shutdown
// past its deadline; each task keeps its set alive, as it may run after the instance
// is gone.
void Server::tell_connections() {
  {
    std::lock_guard lock(mutex_);
    if (told_ || pool_.stopped()) return;
    told_ = true;
  }
  for (std::size_t i = 0; i < sets_.size(); ++i)
    asio::post(pool_.context(i), [set = sets_[i]] { set->begin_shutdown(); });
}

void Server::adopt(ListeningSocket socket) { adopted_ = std::move(socket); }

ListeningSocket Server::hand_over() {
  if (!stop_serving(true)) return {};
  tell_connections();
  std::lock_guard lock(mutex_);
  // Adopted but never served: the socket goes on to the next instance untouched.
  return std::move(handed_.valid() ? handed_ : adopted_);
}

void Server::begin_shutdown() {
  stop_serving(false);
  tell_connections();
}

base::Result<void> Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  begin_shutdown();
  if (pool_.stopped()) return close_error_ ? base::Result<void>(*close_error_) : base::Result<void>();
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    count_.wait_for_none();
  } else if (!count_.wait_for_none_until(deadline)) {
    std::error_code code = ServerErrc::deadline_exceeded;
    return base::Error{code, code.message()};
  }
  if (close_error_) return *close_error_;
  return {};
}

bool Server::drained() {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) return false;
  }
  return count_.wait_for_none_until(std::chrono::steady_clock::now());
}

std::uint16_t Server::wait_until_listening() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return port_ != 0 || serve_done_; });
  return port_;
}

}  // namespace http
