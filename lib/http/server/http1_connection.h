// HTTP/1 connection: one coroutine serving the requests of one HTTP/1.x connection.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/base/block_pool.h"
#include "lib/base/memory_return.h"
#include "lib/http/client_address.h"
#include "lib/http/request.h"
#include "lib/http/server/connection_observer.h"
#include "lib/http/server/connection_set.h"
#include "lib/http/server/endpoint_text.h"
#include "lib/http/server/exchange.h"
#include "lib/http/server/request_reader.h"
#include "lib/http/server/response_writer.h"
#include "lib/http/server/server_settings.h"
#include "lib/log/log.h"

namespace http {

// What a connection needs of its server instance; the instance outlives it.
struct ConnectionEnv {
  Handler& handler;
  const ServerSettings& settings;
  ConnectionSet& set;
};

// Serves HTTP/1.x requests on `Stream` (a TCP socket, or a TLS stream over one) in
// order, one at a time, with the deadlines of ServerSettings, until the peer or the
// server ends the connection. Lives on one worker thread; create it with
// std::make_shared and co_await run() on the stream's executor.
template <class Stream>
class Http1Connection final : public TrackedConnection, public std::enable_shared_from_this<Http1Connection<Stream>> {
 public:
  using Clock = std::chrono::steady_clock;
  // An idle connection accepted this long ago that has not begun a request is closed
  // by a shutdown.
  static constexpr std::chrono::seconds fresh_grace{5};
  // After a response that leaves request bytes unread, the server stops sending and
  // waits this long before closing, so that the peer can read the response before a
  // reset from the unread bytes discards it.
  static constexpr std::chrono::milliseconds linger{500};
  // A shutdown closes an idle kept-alive connection this long after it began (or after
  // the last response), not at once: a request the peer sent meanwhile, which crossed
  // the close on the way, is still answered (with "Connection: close") instead of
  // failing on a closed connection.
  static constexpr std::chrono::milliseconds idle_close_delay{500};

  Http1Connection(Stream stream, const ConnectionEnv& env, ConnectionTicket ticket, std::string remote_addr)
      : TrackedConnection(env.set, std::move(ticket)),
        stream_(std::move(stream)),
        handler_(env.handler),
        may_defer_(handler_.may_defer()),
        settings_(env.settings),
        timer_(stream_.get_executor()),
        remote_addr_(std::move(remote_addr)) {
    take_exchange();
  }

  boost::asio::awaitable<void> run() {
    accepted_ = Clock::now();
    deadline_ = accepted_ + settings_.read_timeout;
    arm_timer();
    if (connection_set().shutting_down()) on_shutdown();
    co_await serve();
    park_or_finish();
  }

  void on_shutdown() override {
    if (phase_ == Phase::idle) {
      set_deadline(std::min(deadline_, Clock::now() + idle_close_delay));
    } else if (phase_ == Phase::fresh) {
      if (Clock::now() - accepted_ >= fresh_grace)
        close_socket();
      else
        set_deadline(std::min(deadline_, accepted_ + fresh_grace));
    }
  }

 private:
  enum class Phase { fresh, idle, reading, responding, closing };
  static constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  // An output buffer grown past this by one large response is given back after it.
  static constexpr std::size_t max_kept_output = 256 * 1024;
  // A larger body is written from the response where it was built, beside the head,
  // rather than copied after it: a peer that does not read would hold both copies.
  static constexpr std::size_t max_copied_body = 64 * 1024;

  // Reads, answers and writes the requests in turn until the connection is to end.
  // One coroutine serves them all: a nested one per request or per response would
  // cost a frame and a resumption each time.
  boost::asio::awaitable<void> serve() {
    for (;;) {
      if (phase_ != Phase::fresh) begin_request();
      RequestReader& reader = ex_->reader;
      bool head_done = false;
      for (;;) {
        RequestReader::Status status = reader.next(ex_->request);
        if (!head_done && (status == RequestReader::Status::ready || reader.in_body())) {
          head_done = true;
          ex_->head_end = Clock::now();
        }
        if (status == RequestReader::Status::ready) break;
        if (status == RequestReader::Status::failed) {
          co_await answer_raw(reader.error());
          co_return;
        }
        std::span<char> space = reader.space();
        auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(space.data(), space.size()), token);
        if (parking_) {
          if (ec == boost::asio::error::operation_aborted) co_return;  // the caller parks it
          parking_ = false;                                            // the read had ended when the timer cancelled it
        }
        if (ec) {
          if (!co_await end_of_input(ec)) co_return;
          break;
        }
        reader.commit(n);
        if (phase_ == Phase::fresh || phase_ == Phase::idle) start_reading();
      }
      if (may_defer_ && defer_request()) [[unlikely]]
        co_await wait_for_resume();
      Reply reply = build_response();
      if (reply == Reply::dropped) co_return;
      std::string& out = ex_->out;
      std::string& body = ex_->response.body;
      const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(out),
                                                             boost::asio::buffer(body.data(), ex_->body_bytes)};
      auto [ec, n] = co_await boost::asio::async_write(stream_, buffers, token);
      report_write(ec, n);
      if (out.capacity() > max_kept_output) std::string().swap(out);
      if (body.capacity() > max_kept_output) std::string().swap(body);
      if (ec) co_return;
      if (reply == Reply::close_after_linger) co_await close_write_and_wait();
      if (reply != Reply::keep_open) co_return;
    }
  }

  // A connection that has waited for a request, with nothing of it read, since the
  // last tick of its timer is parked at the next (on a plain socket only: a TLS
  // stream may hold input of its own): its read is cancelled, its coroutine ends,
  // its exchange goes back to the pool, and a wait for the socket to become
  // readable, which needs no buffer, holds it until the peer sends (a new coroutine
  // then serves it) or the deadline closes it. A busy connection pays a timer event
  // a second and is never parked.
  static constexpr std::chrono::seconds park_check{1};

  bool can_park() const {
    return !over_tls && !parked_ && !parking_ && (phase_ == Phase::idle || phase_ == Phase::fresh) &&
           ex_->reader.at_rest();
  }

  void park_or_finish() {
    if (!parking_) return finish();
    parking_ = false;
    parked_ = true;
    ExchangePool::give_back(std::move(ex_));
    // What its exchange and the coroutines of connections parked before it held goes
    // back to the system: the top of the worker's arena at once, the rest once a burst
    // has parked.
    base::trim_thread_arena();
    base::return_free_memory_soon();
    boost::beast::get_lowest_layer(stream_).async_wait(
        boost::asio::socket_base::wait_read,
        boost::asio::bind_allocator(
            base::PoolAllocator<void>{},
            [self = this->shared_from_this()](const boost::system::error_code& ec) { self->unpark(ec); }));
  }

  void unpark(const boost::system::error_code& ec) {
    parked_ = false;
    if (ec || done_) return finish();  // the deadline or a shutdown closed the socket
    take_exchange();
    arm_timer();
    boost::asio::co_spawn(stream_.get_executor(), resume(this->shared_from_this()), boost::asio::detached);
  }

  static boost::asio::awaitable<void> resume(std::shared_ptr<Http1Connection> self) {
    co_await self->serve();
    self->park_or_finish();
  }

  void finish() {
    if (ex_ && ex_->reader.at_rest()) ExchangePool::give_back(std::move(ex_));
    done_ = true;
    timer_.cancel();
    close_socket();
  }

  void take_exchange() {
    ex_ = ExchangePool::take(settings_.max_header_bytes);
    ex_->local_addr.clear();
    set_remote_addr(ex_->request, remote_addr_);
  }

  void begin_request() {
    if (ex_ && ex_->reader.started()) {
      phase_ = Phase::reading;
      set_deadline(Clock::now() + settings_.read_timeout);
    } else {
      phase_ = Phase::idle;
      auto idle = settings_.idle_timeout.count() > 0 ? settings_.idle_timeout : settings_.read_timeout;
      if (connection_set().shutting_down()) idle = idle_close_delay;  // the last response went out before it was seen
      set_deadline(Clock::now() + idle);
    }
  }

  // The first bytes of a request arrived: its read deadline starts (a fresh
  // connection's deadline counts from its acceptance).
  void start_reading() {
    auto start = phase_ == Phase::fresh ? accepted_ : Clock::now();
    phase_ = Phase::reading;
    set_deadline(start + settings_.read_timeout);
  }

  // The peer stopped sending or the read failed; true when a request is still to be
  // answered (its body cut short).
  boost::asio::awaitable<bool> end_of_input(const boost::system::error_code& ec) {
    if (ec != boost::asio::error::eof || timed_out_) co_return false;
    RequestReader& reader = ex_->reader;
    if (reader.in_body()) {
      reader.abandon_body();
      reader.next(ex_->request);
      co_return true;
    }
    if (reader.started()) co_await answer_raw(ReadError::bad_request);  // a head cut short
    co_return false;
  }

  // The handler's step before serve(): true when it holds the request (for its
  // client's host name) until the Resume it was given is called.
  bool defer_request() {
    phase_ = Phase::responding;
    set_deadline(ex_->head_end + settings_.write_timeout);
    ++deferrals_;
    resumed_ = false;
    Later later(*this);
    try {
      return handler_.defer(ex_->request, later);
    } catch (const std::exception&) {
      return false;  // serve() answers without what defer() would have found
    }
  }

  // The Resume of the request being answered, numbered so that only its own wakes
  // it, and holding the connection weakly: it may come after the connection ended.
  struct Later final : Resumer {
    explicit Later(Http1Connection& c) : connection(c) {}
    Resume resume_later() override {
      return [weak = connection.weak_from_this(), ticket = connection.deferrals_](HostName name) {
        if (auto self = weak.lock()) self->resumed(ticket, std::move(name));
      };
    }
    Http1Connection& connection;
  };

  void resumed(std::uint32_t ticket, HostName name) {
    if (ticket != deferrals_ || resumed_ || !ex_) return;
    ex_->request.host_name = std::move(name);
    resumed_ = true;
    if (resume_event_) resume_event_->cancel();
  }

  // Waits for resumed(): a timer of the coroutine's own frame, which a connection
  // only has while it waits, serves as the event. The wait is bounded by the
  // handler's source (its timeout); the connection's deadline runs meanwhile and a
  // close only makes the write fail.
  boost::asio::awaitable<void> wait_for_resume() {
    boost::asio::steady_timer event(stream_.get_executor(), boost::asio::steady_timer::time_point::max());
    resume_event_ = &event;
    while (!resumed_) co_await event.async_wait(token);
    resume_event_ = nullptr;
  }

  // What becomes of the connection once the response in the exchange's out is written.
  enum class Reply { keep_open, close, close_after_linger, dropped };

  // Runs the handler and puts the response bytes in the exchange's out; `dropped` when the handler
  // failed and the connection ends without an answer.
  Reply build_response() {
    phase_ = Phase::responding;
    ++served_;
    set_deadline(ex_->head_end + settings_.write_timeout);
    Request& request = ex_->request;
    Response& response = ex_->response;
    response.status = 200;
    response.headers.clear();
    response.body.clear();
    try {
      handler_.serve(request, response);
    } catch (const std::exception& e) {
      logging::print("http: panic serving " + remote_addr_ + ": " + e.what());
      return Reply::dropped;
    } catch (...) {
      logging::print("http: panic serving " + remote_addr_ + ": unknown exception");
      return Reply::dropped;
    }
    const RequestReader& reader = ex_->reader;
    const HeadInfo& head = reader.head();
    bool close = head.close || reader.body_left() || connection_set().shutting_down();
    ConnectionHeader connection = ConnectionHeader::none;
    if (close && request.proto != "HTTP/1.0") connection = ConnectionHeader::close;
    if (!close && head.http10_keep_alive) connection = ConnectionHeader::keep_alive;
    std::string& out = ex_->out;
    out.clear();
    std::size_t& body_bytes = ex_->body_bytes;
    body_bytes = append_response_head(out, response, request.method == "HEAD", connection);
    ex_->head_bytes = out.size();
    if (body_bytes <= max_copied_body) {
      out.append(response.body, 0, body_bytes);  // one buffer, and one TLS record for a small answer
      body_bytes = 0;
    }
    if (!close) return Reply::keep_open;
    return reader.body_left() ? Reply::close_after_linger : Reply::close;
  }

  // Tells the handler how the write of the response went, `n` bytes of it taken, so that the
  // access log shows what the client was sent.
  void report_write(const boost::system::error_code& ec, std::size_t n) {
    Response& response = ex_->response;
    if (!ec) return handler_.written(ex_->request, response, WriteResult{response.body.size(), {}});
    const std::string failure = write_failure(ec);
    handler_.written(ex_->request, response, WriteResult{n > ex_->head_bytes ? n - ex_->head_bytes : 0, failure});
  }

  // The failure in the form of a network operation error, "write tcp LOCAL->PEER: ...",
  // with the system's text in lower case ("write: broken pipe", "write: connection
  // reset by peer"), or "i/o timeout" when the write deadline closed the socket.
  std::string write_failure(const boost::system::error_code& ec) {
    std::string& local_addr = ex_->local_addr;
    if (local_addr.empty()) local_addr = local_text();
    std::string text = "write tcp " + local_addr + "->" + remote_addr_ + ": ";
    if (timed_out_) return text + "i/o timeout";
    std::string reason = ec.message();
    for (char& c : reason)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text + "write: " + reason;
  }

  std::string local_text() {
    boost::system::error_code ec;
    auto endpoint = boost::beast::get_lowest_layer(stream_).local_endpoint(ec);
    return ec ? std::string() : endpoint_text(endpoint);
  }

  boost::asio::awaitable<void> answer_raw(ReadError error) {
    phase_ = Phase::closing;
    set_deadline(Clock::now() + settings_.write_timeout);
    ex_->out = raw_answer(error);
    bool written = co_await write_out();
    if (written && error == ReadError::header_too_large) co_await close_write_and_wait();
  }

  boost::asio::awaitable<bool> write_out() {
    std::string& out = ex_->out;
    auto [ec, n] = co_await boost::asio::async_write(stream_, boost::asio::buffer(out), token);
    if (out.capacity() > max_kept_output) std::string().swap(out);
    co_return !ec;
  }

  boost::asio::awaitable<void> close_write_and_wait() {
    phase_ = Phase::closing;
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(stream_).shutdown(boost::asio::socket_base::shutdown_send, ec);
    set_deadline(std::max(deadline_, Clock::now() + 2 * linger));
    boost::asio::steady_timer wait(stream_.get_executor(), linger);
    co_await wait.async_wait(token);
  }

  void set_deadline(Clock::time_point deadline) {
    bool earlier = deadline < deadline_;
    deadline_ = deadline;
    if (earlier) arm_timer();
  }

  void arm_timer() {
    auto wake = deadline_;
    if (!over_tls && !parked_) wake = std::min(wake, Clock::now() + park_check);
    timer_.expires_at(wake);  // a wait still pending ends with operation_aborted
    // From the block pool, as the connection itself: both outlive the memory its
    // requests take around them.
    timer_.async_wait(boost::asio::bind_allocator(
        base::PoolAllocator<void>{},
        [self = this->shared_from_this()](const boost::system::error_code& ec) { self->on_timer(ec); }));
  }

  // The deadline only moves later on the request path, so the timer is re-armed when
  // it fires early rather than each time the deadline moves.
  void on_timer(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted || done_) return;
    if (Clock::now() < deadline_) {
      const bool quiet = served_ == served_at_tick_;  // no request since the last tick
      served_at_tick_ = served_;
      if (quiet && can_park()) {
        parking_ = true;
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(stream_).cancel(ignored);
      }
      return arm_timer();
    }
    timed_out_ = true;
    if (phase_ == Phase::responding) ex_->local_addr = local_text();  // a write failure names it
    close_socket();
  }

  void close_socket() {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(stream_).close(ec);
  }

  // A TLS stream has a next layer; a socket has none.
  static constexpr bool over_tls = requires(Stream & s) { s.next_layer(); };
  static constexpr ConnectionProtocol protocol = over_tls ? ConnectionProtocol::http1_tls : ConnectionProtocol::http1;

  Stream stream_;
  Handler& handler_;
  const bool may_defer_;  // the handler's defer() may hold a request
  const ServerSettings& settings_;
  ObservedConnection observed_{settings_.observer, protocol};
  boost::asio::steady_timer timer_;
  std::string remote_addr_;
  // While a request is read or answered (over TLS, always); a plain connection
  // waiting for its next request gives it back to its thread's pool.
  std::unique_ptr<Exchange> ex_;
  Phase phase_ = Phase::fresh;
  Clock::time_point accepted_, deadline_;
  bool timed_out_ = false;
  bool done_ = false;
  bool parking_ = false;                               // the timer cancelled the read to park the connection
  bool parked_ = false;                                // only a wait for the socket to become readable holds it
  std::uint32_t served_ = 0;                           // requests answered
  std::uint32_t deferrals_ = 0;                        // requests offered to the handler's defer()
  bool resumed_ = false;                               // the current request's Resume has come
  boost::asio::steady_timer* resume_event_ = nullptr;  // while wait_for_resume() waits
  std::uint32_t served_at_tick_ = UINT32_MAX;          // as counted at the timer's last tick
};

// Serves one accepted connection as HTTP/1.x until it ends.
template <class Stream>
boost::asio::awaitable<void> serve_http1(Stream stream, ConnectionEnv env, ConnectionTicket ticket,
                                         std::string remote_addr) {
  // Out of malloc's arenas (a waiting connection would pin the pages that its
  // requests' buffers took around it), and where it is small enough.
  auto connection =
      std::allocate_shared<Http1Connection<Stream>>(base::PoolAllocator<Http1Connection<Stream>>{}, std::move(stream),
                                                    env, std::move(ticket), std::move(remote_addr));
  co_await connection->run();
}

}  // namespace http
