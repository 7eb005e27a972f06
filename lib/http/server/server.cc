#include "lib/http/server/server.h"

#include <cerrno>
#include <latch>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/http/server/endpoint_text.h"
#include "lib/http/server/listen_address.h"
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
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case ECONNRESET:
    case EPROTO: case EINTR: case EAGAIN: case ETIMEDOUT: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// A delay as Go prints durations of whole milliseconds ("5ms", "1s").
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0 && d.count() != 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Server::Server(WorkerPool& pool, ServerSettings settings, Handler& handler)
    : pool_(pool), settings_(std::move(settings)), handler_(handler) {
  sets_.reserve(pool.size());
  for (std::size_t i = 0; i < pool.size(); ++i) sets_.push_back(std::make_unique<ConnectionSet>(shutting_down_));
}

Server::~Server() { shutdown(); }

base::Result<void> Server::serve() {
  return serve_with([](WorkerSocket socket, ConnectionEnv env, ConnectionTicket ticket, std::string remote_addr) {
    return serve_http1(std::move(socket), env, std::move(ticket), std::move(remote_addr));
  });
}

base::Result<void> Server::serve_with(Start start, const std::function<base::Result<void>()>& after_listen) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return server_closed_error();
    if (serving_) return base::Error{ServerErrc::already_serving, make_error_code(ServerErrc::already_serving).message()};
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

  if (auto r = listen_on(acceptor_, settings_.address); !r) return r;
  boost::system::error_code ec;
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
  listener_.run();
  return result;
}

asio::awaitable<void> Server::accept_loop(Start start, base::Result<void>& result) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  std::chrono::milliseconds delay{0};
  for (;;) {
    std::size_t worker = pool_.next_index();
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor_.async_accept(pool_.context(worker), peer, token);
    if (closing_) co_return;  // result stays server-closed
    if (ec) {
      std::string text = "accept tcp " + listen_text_ + ": accept4: " + errno_text(ec.value());
      if (!temporary_accept_error(ec)) {
        result = base::Error{std::error_code(ec.value(), std::system_category()), text};
        acceptor_.close(ec);
        co_return;
      }
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(2 * delay, std::chrono::milliseconds(1000));
      logging::print("http: Accept error: " + text + "; retrying in " + duration_text(delay));
      retry_timer_.expires_after(delay);
      co_await retry_timer_.async_wait(token);
      if (closing_) co_return;
      continue;
    }
    delay = std::chrono::milliseconds(0);
    socket.set_option(tcp::no_delay(true), ec);
    ConnectionTicket ticket(count_);
    ConnectionEnv env{handler_, settings_, *sets_[worker]};
    asio::co_spawn(pool_.context(worker), start(std::move(socket), env, std::move(ticket), endpoint_text(peer)),
                   asio::detached);
  }
}

void Server::close_listener() {
  closing_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  if (ec) close_error_ = base::Error{std::error_code(ec.value(), std::system_category()),
                                     "close tcp " + listen_text_ + ": " + errno_text(ec.value())};
  retry_timer_.cancel();
}

base::Result<void> Server::shutdown() {
  {
    std::unique_lock lock(mutex_);
    if (closed_) return {};
    closed_ = true;
    shutting_down_ = true;
    if (serving_) {
      asio::post(listener_, [this] { close_listener(); });
      changed_.wait(lock, [this] { return serve_done_; });
    }
  }
  if (pool_.stopped()) return close_error_ ? base::Result<void>(*close_error_) : base::Result<void>();
  // serve() has returned, so no connection is accepted any more: each worker now
  // closes what is idle, and the rest close after their current response.
  std::latch told(static_cast<std::ptrdiff_t>(sets_.size()));
  for (std::size_t i = 0; i < sets_.size(); ++i)
    asio::post(pool_.context(i), [set = sets_[i].get(), &told] {
      set->begin_shutdown();
      told.count_down();
    });
  told.wait();
  count_.wait_for_none();
  if (close_error_) return *close_error_;
  return {};
}

std::uint16_t Server::wait_until_listening() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return port_ != 0 || serve_done_; });
  return port_;
}

}  // namespace http
