#include "lib/http/server/h2_connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <span>
#include <utility>

#include "lib/base/ascii.h"
#include "lib/base/memory_return.h"
#include "lib/http/server/endpoint_text.h"
#include "lib/http/server/held_memory.h"
#include "lib/log/log.h"

namespace http {
namespace {

namespace asio = boost::asio;
constexpr auto token = asio::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;

// RFC 9113 leaves the pause between the last GOAWAY and the close to the server;
// one second lets the peer read the GOAWAY before the socket goes away.
constexpr std::chrono::seconds close_delay{1};
// A shutdown's final GOAWAY follows its notice when the peer has answered the PING
// sent with it, or after this time when it has not.
constexpr std::chrono::seconds notice_time{1};
// How often the deadlines of the connection and its streams are looked at.
constexpr std::chrono::seconds watch_period{1};
// Reads in a row before the reader lets the worker's other connections run.
constexpr unsigned reads_in_a_row = 4;

// Where every connection of a worker reads: a connection holds no input of its
// own, since each read is fed to its session before the reader waits again.
std::span<char> input_buffer() {
  static thread_local std::array<char, 16384> buffer;
  return buffer;
}

class H2Connection final : public TrackedConnection,
                           public HeldMemory::Holder,
                           public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(TlsStream stream, const ConnectionEnv& env, ConnectionTicket ticket, std::unique_ptr<H2Session> session)
      : TrackedConnection(env.set, std::move(ticket)),
        observed_(env.settings.observer, ConnectionProtocol::h2),
        stream_(std::move(stream)),
        session_(std::move(session)),
        held_(env.settings.held_memory, *this, stream_.get_executor()),
        idle_timeout_(env.settings.idle_timeout.count() > 0 ? env.settings.idle_timeout : env.settings.read_timeout),
        read_timeout_(env.settings.read_timeout),
        write_timeout_(env.settings.write_timeout),
        wake_(stream_.get_executor()),
        idle_(stream_.get_executor()),
        notice_(stream_.get_executor()),
        watch_(stream_.get_executor()) {}

  asio::awaitable<void> run() {
    last_progress_ = Clock::now();
    // A deferred request answered between reads: the writer sends it. Write progress
    // is owed from then if nothing was waiting, as for an answer a read brings; an
    // answer made is no progress, or a peer whose window stays shut would hold the
    // connection with a request now and then whose answer waits for a lookup.
    session_->set_output_ready([this](bool was_waiting) {
      if (!was_waiting) last_progress_ = Clock::now();
      wake();
    });
    if (connection_set().shutting_down()) on_shutdown();
    asio::co_spawn(stream_.get_executor(), read_loop(shared_from_this()), asio::detached);
    arm_watch();
    bool sent = co_await write_loop();
    if (sent && !reader_done_ && !closed_) {
      // The pause ends early when the peer closes its side (the reader is done):
      // it has read the GOAWAY then, and a shutdown waits for nothing more.
      const Clock::time_point until = Clock::now() + close_delay;
      while (!reader_done_ && !closed_ && Clock::now() < until) {
        wake_.expires_at(until);
        co_await wake_.async_wait(token);  // ended early by wake()
      }
    }
    done_ = true;
    idle_.cancel();
    notice_.cancel();
    watch_.cancel();
    close();
    session_->end(failure_text());
  }

  void on_shutdown() override {
    go_away(/*notice_first=*/true);
    notice_.expires_after(notice_time);
    notice_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->go_away();
    });
  }

 private:
  // Holds `self` so the connection outlives the reader's last read. What arrives
  // is read into the worker's buffer and fed at once; a peer that keeps sending
  // lets the worker's other connections run after every few reads.
  asio::awaitable<void> read_loop([[maybe_unused]] std::shared_ptr<H2Connection> self) {
    unsigned streak = 0;
    for (;;) {
      std::size_t n = 0;
      boost::system::error_code ec;
      TlsWait wait = stream_.read_some(input_buffer(), n, ec);
      if (wait != TlsWait::none) {
        streak = 0;
        auto [wait_error] = co_await stream_.async_wait(wait, token);
        if (wait_error) break;
        continue;
      }
      if (ec) break;
      // A finished or failed session only waits to close: what still comes is
      // read and dropped, so that the peer is not reset before it read the GOAWAY.
      if (!session_->finished()) {
        bool was_waiting = session_->has_unsent_data();
        (void)session_->feed(std::string_view(input_buffer().data(), n));
        held_.set(session_->held_bytes());
        quiet_ = parked_ = false;
        log_limit_exceeded();
        // Write progress is owed from the moment there is something to write.
        if (!was_waiting) last_progress_ = Clock::now();
        update_idle_timer();
        wake();
      }
      if (++streak == reads_in_a_row) {
        streak = 0;
        co_await asio::post(stream_.get_executor(), asio::use_awaitable);
      }
    }
    reader_done_ = true;
    wake();
  }

  // False when a write failed.
  asio::awaitable<bool> write_loop() {
    for (;;) {
      std::string_view out = session_->pending_output();
      held_.set(session_->held_bytes());
      if (!out.empty()) {
        std::size_t n = 0;
        boost::system::error_code ec;
        TlsWait wait = stream_.write_some(out, n, ec);
        if (wait != TlsWait::none) {
          auto [wait_error] = co_await stream_.async_wait(wait, token);
          if (wait_error) {
            write_error_ = wait_error;
            co_return false;
          }
          continue;
        }
        if (ec) {
          write_error_ = ec;
          co_return false;
        }
        session_->consume_output(n);
        // Progress is answers leaving: a peer whose window stays shut cannot hold
        // the connection with PINGs, whose answers are written all the same.
        if (session_->response_bytes_made() != progress_seen_) {
          progress_seen_ = session_->response_bytes_made();
          last_progress_ = Clock::now();
        }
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

  // The process holds too much for peers that do not read, and this connection is
  // among those that hold the most, longest (see HeldMemory): GOAWAY, as the
  // session's own limits end a connection, and the close without waiting for the
  // GOAWAY to go out, which a peer that reads nothing would never let happen.
  void let_go() noexcept override {
    if (closed_ || done_) return;
    session_->exceed_limit("unsent responses held past the bound of all connections");
    log_limit_exceeded();
    let_go_ = true;
    wake();
    // The writer has a turn first, to put the GOAWAY in the socket if it has room.
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // What the access-log lines of responses that did not go out in full say, in the
  // form HTTP/1 gives a failed write: "write tcp LOCAL->PEER: write: broken pipe",
  // "... i/o timeout" after a deadline, "... use of closed network connection" when
  // the connection ended otherwise (the peer closed it, a limit ended it).
  std::string failure_text() const {
    std::string text = "write tcp " + local_addr_ + "->" + session_->remote_addr() + ": ";
    if (timed_out_) return text + "i/o timeout";
    if (!write_error_ || let_go_) return text + "use of closed network connection";
    std::string reason = write_error_.message();
    for (char& c : reason) c = base::ascii_lower(c);
    return text + "write: " + reason;
  }

  // One line for each connection a limit of the session ended, with the peer.
  void log_limit_exceeded() {
    if (limit_logged_ || session_->limit_exceeded().empty()) return;
    limit_logged_ = true;
    logging::print("http2: closing connection from " + session_->remote_addr() +
                   " with GOAWAY ENHANCE_YOUR_CALM: " + std::string(session_->limit_exceeded()));
  }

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
      self->go_away();
    });
  }

  // The graceful end: GOAWAY, and the connection closes after the drain timeout
  // even if streams are still open.
  void go_away(bool notice_first = false) {
    if (!session_->going_away()) drain_deadline_ = Clock::now() + std::max(read_timeout_, write_timeout_);
    session_->shutdown(notice_first);
    wake();
    if (watching_) arm_watch();
  }

  // The deadlines that the peer can hold off: a write that makes no progress
  // (a peer that does not read, or keeps its window shut), a request that does
  // not complete, and a drain that does not end.
  void arm_watch() {
    watching_ = true;
    Clock::time_point now = Clock::now(), next = now + watch_period;
    if (drain_deadline_ > now) next = std::min(next, drain_deadline_);
    watch_.expires_at(next);
    watch_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->done_) return;
      self->check_deadlines();
    });
  }

  void check_deadlines() {
    Clock::time_point now = Clock::now();
    if (!session_->has_unsent_data()) last_progress_ = now;
    if (now - last_progress_ >= write_timeout_) return time_out();
    // A finished session is in its pause before the close already.
    if (now >= drain_deadline_ && !session_->finished()) return time_out();
    if (session_->reset_incomplete_requests(now - read_timeout_) > 0) {
      update_idle_timer();
      wake();
    }
    park_when_quiet();
    arm_watch();
  }

  // A connection that has had no stream open and nothing to send for a whole
  // period of the watch gives back what its buffers hold (parks), once until the
  // peer sends again: a busy connection keeps them.
  void park_when_quiet() {
    if (session_->open_streams() > 0 || session_->has_unsent_data()) {
      quiet_ = false;
      return;
    }
    if (quiet_ && !parked_) {
      parked_ = true;
      session_->release_idle_memory();
      // What its streams held is free now; the top of the worker's arena goes back.
      base::trim_thread_arena();
    }
    quiet_ = true;
  }

  void time_out() {
    timed_out_ = true;
    close();
  }

  // Ends both loops: the reader's read and a write in progress fail.
  void close() {
    if (closed_) return;
    if (local_addr_.empty()) {
      boost::system::error_code ec;
      auto endpoint = stream_.lowest_layer().local_endpoint(ec);
      if (!ec) local_addr_ = endpoint_text(endpoint);
    }
    closed_ = true;
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
    wake();
  }

  ObservedConnection observed_;
  TlsStream stream_;
  std::unique_ptr<H2Session> session_;
  HeldMemory::Account held_;  // what session_ holds, counted against the process's bound
  std::chrono::nanoseconds idle_timeout_, read_timeout_, write_timeout_;
  asio::steady_timer wake_;
  asio::steady_timer idle_;
  asio::steady_timer notice_;
  asio::steady_timer watch_;
  Clock::time_point last_progress_;
  Clock::time_point drain_deadline_ = Clock::time_point::max();
  bool watching_ = false;
  bool closed_ = false;
  bool done_ = false;
  bool idle_armed_ = false;
  unsigned idle_generation_ = 0;
  bool reader_done_ = false;
  bool limit_logged_ = false;
  bool timed_out_ = false;
  bool let_go_ = false;         // closed for the process's bound on held memory
  bool quiet_ = false;          // idle at the last look of the watch, and nothing read since
  bool parked_ = false;         // the buffers were given back, and nothing read since
  uint64_t progress_seen_ = 0;  // the session's response bytes at the last progress
  boost::system::error_code write_error_;
  std::string local_addr_;  // taken when the socket closes
};

}  // namespace

asio::awaitable<void> serve_h2(TlsStream stream, ConnectionEnv env, ConnectionTicket ticket,
                               std::unique_ptr<H2Session> session) {
  auto connection = std::make_shared<H2Connection>(std::move(stream), env, std::move(ticket), std::move(session));
  co_await connection->run();
}

}  // namespace http
