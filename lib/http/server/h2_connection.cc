#include "lib/http/server/h2_connection.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <utility>

namespace http {
namespace {

namespace asio = boost::asio;
constexpr auto token = asio::as_tuple(asio::use_awaitable);

// RFC 9113 leaves the pause between the last GOAWAY and the close to the server;
// one second lets the peer read the GOAWAY before the socket goes away.
constexpr std::chrono::seconds close_delay{1};
// A shutdown's final GOAWAY follows its notice when the peer has answered the PING
// sent with it, or after this time when it has not.
constexpr std::chrono::seconds notice_time{1};

class H2Connection final : public TrackedConnection, public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(TlsStream stream, const ConnectionEnv& env, ConnectionTicket ticket, std::unique_ptr<H2Session> session)
      : TrackedConnection(env.set, std::move(ticket)),
        observed_(env.settings.observer, ConnectionProtocol::h2),
        stream_(std::move(stream)),
        session_(std::move(session)),
        idle_timeout_(env.settings.idle_timeout.count() > 0 ? env.settings.idle_timeout : env.settings.read_timeout),
        wake_(stream_.get_executor()),
        idle_(stream_.get_executor()),
        notice_(stream_.get_executor()) {}

  asio::awaitable<void> run() {
    if (connection_set().shutting_down()) on_shutdown();
    asio::co_spawn(stream_.get_executor(), read_loop(shared_from_this()), asio::detached);
    bool sent = co_await write_loop();
    if (sent && !reader_done_) {
      asio::steady_timer pause(stream_.get_executor(), close_delay);
      co_await pause.async_wait(token);
    }
    idle_.cancel();
    notice_.cancel();
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
  }

  void on_shutdown() override {
    session_->shutdown(true);
    wake();
    notice_.expires_after(notice_time);
    notice_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->session_->shutdown();
      self->wake();
    });
  }

 private:
  // Holds `self` so the connection outlives the reader's last read.
  asio::awaitable<void> read_loop([[maybe_unused]] std::shared_ptr<H2Connection> self) {
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(input_), token);
      if (ec) break;
      if (session_->finished()) continue;  // only waiting to close
      bool fed = session_->feed(std::string_view(input_.data(), n)).has_value();
      update_idle_timer();
      wake();
      if (!fed) break;
    }
    reader_done_ = true;
    wake();
  }

  // False when a write failed.
  asio::awaitable<bool> write_loop() {
    for (;;) {
      std::string_view out = session_->pending_output();
      if (!out.empty()) {
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out.data(), out.size()), token);
        if (ec) co_return false;
        session_->consume_output(n);
        update_idle_timer();
        continue;
      }
      if (session_->finished() || reader_done_) co_return true;
      update_idle_timer();
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(token);  // ended early by wake()
    }
  }

  void wake() { wake_.cancel(); }

  // The idle timer runs while no stream is open; a stale expiry is told apart by
  // its generation.
  void update_idle_timer() {
    bool idle = session_->open_streams() == 0;
    if (idle == idle_armed_) return;
    idle_armed_ = idle;
    ++idle_generation_;
    if (!idle) {
      idle_.cancel();
      return;
    }
    idle_.expires_after(idle_timeout_);
    idle_.async_wait([weak = weak_from_this(), generation = idle_generation_](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || generation != self->idle_generation_) return;
      self->session_->shutdown();
      self->wake();
    });
  }

  ObservedConnection observed_;
  TlsStream stream_;
  std::unique_ptr<H2Session> session_;
  std::chrono::nanoseconds idle_timeout_;
  asio::steady_timer wake_;
  asio::steady_timer idle_;
  asio::steady_timer notice_;
  bool idle_armed_ = false;
  unsigned idle_generation_ = 0;
  bool reader_done_ = false;
  std::array<char, 16384> input_{};
};

}  // namespace

asio::awaitable<void> serve_h2(TlsStream stream, ConnectionEnv env, ConnectionTicket ticket,
                               std::unique_ptr<H2Session> session) {
  auto connection = std::make_shared<H2Connection>(std::move(stream), env, std::move(ticket), std::move(session));
  co_await connection->run();
}

}  // namespace http
