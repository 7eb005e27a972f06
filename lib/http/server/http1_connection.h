// HTTP/1 connection: one coroutine serving the requests of one HTTP/1.x connection.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "lib/http/client_address.h"
#include "lib/http/request.h"
#include "lib/http/server/connection_observer.h"
#include "lib/http/server/connection_set.h"
#include "lib/http/server/endpoint_text.h"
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
        env_(env),
        timer_(stream_.get_executor()),
        reader_(env.settings.max_header_bytes) {
    set_remote_addr(request_, std::move(remote_addr));
  }

  boost::asio::awaitable<void> run() {
    accepted_ = Clock::now();
    deadline_ = accepted_ + env_.settings.read_timeout;
    arm_timer();
    if (connection_set().shutting_down()) on_shutdown();
    co_await serve();
    done_ = true;
    timer_.cancel();
    close_socket();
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
      head_done_ = false;
      for (;;) {
        RequestReader::Status status = reader_.next(request_);
        if (!head_done_ && (status == RequestReader::Status::ready || reader_.in_body())) {
          head_done_ = true;
          head_end_ = Clock::now();
        }
        if (status == RequestReader::Status::ready) break;
        if (status == RequestReader::Status::failed) {
          co_await answer_raw(reader_.error());
          co_return;
        }
        std::span<char> space = reader_.space();
        auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(space.data(), space.size()), token);
        if (ec) {
          if (!co_await end_of_input(ec)) co_return;
          break;
        }
        reader_.commit(n);
        if (phase_ == Phase::fresh || phase_ == Phase::idle) start_reading();
      }
      Reply reply = build_response();
      if (reply == Reply::dropped) co_return;
      const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(out_),
                                                             boost::asio::buffer(response_.body.data(), body_bytes_)};
      auto [ec, n] = co_await boost::asio::async_write(stream_, buffers, token);
      report_write(ec, n);
      if (out_.capacity() > max_kept_output) std::string().swap(out_);
      if (response_.body.capacity() > max_kept_output) std::string().swap(response_.body);
      if (ec) co_return;
      if (reply == Reply::close_after_linger) co_await close_write_and_wait();
      if (reply != Reply::keep_open) co_return;
    }
  }

  void begin_request() {
    if (reader_.started()) {
      phase_ = Phase::reading;
      set_deadline(Clock::now() + env_.settings.read_timeout);
    } else {
      phase_ = Phase::idle;
      auto idle = env_.settings.idle_timeout.count() > 0 ? env_.settings.idle_timeout : env_.settings.read_timeout;
      if (connection_set().shutting_down()) idle = idle_close_delay;  // the last response went out before it was seen
      set_deadline(Clock::now() + idle);
    }
  }

  // The first bytes of a request arrived: its read deadline starts (a fresh
  // connection's deadline counts from its acceptance).
  void start_reading() {
    auto start = phase_ == Phase::fresh ? accepted_ : Clock::now();
    phase_ = Phase::reading;
    set_deadline(start + env_.settings.read_timeout);
  }

  // The peer stopped sending or the read failed; true when a request is still to be
  // answered (its body cut short).
  boost::asio::awaitable<bool> end_of_input(const boost::system::error_code& ec) {
    if (ec != boost::asio::error::eof || timed_out_) co_return false;
    if (reader_.in_body()) {
      reader_.abandon_body();
      reader_.next(request_);
      co_return true;
    }
    if (reader_.started()) co_await answer_raw(ReadError::bad_request);  // a head cut short
    co_return false;
  }

  // What becomes of the connection once the response in out_ is written.
  enum class Reply { keep_open, close, close_after_linger, dropped };

  // Runs the handler and puts the response bytes in out_; `dropped` when the handler
  // failed and the connection ends without an answer.
  Reply build_response() {
    phase_ = Phase::responding;
    set_deadline(head_end_ + env_.settings.write_timeout);
    response_.status = 200;
    response_.headers.clear();
    response_.body.clear();
    try {
      env_.handler.serve(request_, response_);
    } catch (const std::exception& e) {
      logging::print("http: panic serving " + request_.remote_addr + ": " + e.what());
      return Reply::dropped;
    } catch (...) {
      logging::print("http: panic serving " + request_.remote_addr + ": unknown exception");
      return Reply::dropped;
    }
    const HeadInfo& head = reader_.head();
    bool close = head.close || reader_.body_left() || connection_set().shutting_down();
    ConnectionHeader connection = ConnectionHeader::none;
    if (close && request_.proto != "HTTP/1.0") connection = ConnectionHeader::close;
    if (!close && head.http10_keep_alive) connection = ConnectionHeader::keep_alive;
    out_.clear();
    body_bytes_ = append_response_head(out_, response_, request_.method == "HEAD", connection);
    head_bytes_ = out_.size();
    if (body_bytes_ <= max_copied_body) {
      out_.append(response_.body, 0, body_bytes_);  // one buffer, and one TLS record for a small answer
      body_bytes_ = 0;
    }
    if (!close) return Reply::keep_open;
    return reader_.body_left() ? Reply::close_after_linger : Reply::close;
  }

  // Tells the handler how the write of out_ went, `n` bytes of it taken, so that the
  // access log shows what the client was sent.
  void report_write(const boost::system::error_code& ec, std::size_t n) {
    if (!ec) return env_.handler.written(request_, response_, WriteResult{response_.body.size(), {}});
    const std::string failure = write_failure(ec);
    env_.handler.written(request_, response_, WriteResult{n > head_bytes_ ? n - head_bytes_ : 0, failure});
  }

  // The failure in the form of a network operation error, "write tcp LOCAL->PEER: ...",
  // with the system's text in lower case ("write: broken pipe", "write: connection
  // reset by peer"), or "i/o timeout" when the write deadline closed the socket.
  std::string write_failure(const boost::system::error_code& ec) {
    if (local_addr_.empty()) local_addr_ = local_text();
    std::string text = "write tcp " + local_addr_ + "->" + request_.remote_addr + ": ";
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
    set_deadline(Clock::now() + env_.settings.write_timeout);
    out_ = raw_answer(error);
    bool written = co_await write_out();
    if (written && error == ReadError::header_too_large) co_await close_write_and_wait();
  }

  boost::asio::awaitable<bool> write_out() {
    auto [ec, n] = co_await boost::asio::async_write(stream_, boost::asio::buffer(out_), token);
    if (out_.capacity() > max_kept_output) std::string().swap(out_);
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
    timer_.expires_at(deadline_);  // a wait still pending ends with operation_aborted
    timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) { self->on_timer(ec); });
  }

  // The deadline only moves later on the request path, so the timer is re-armed when
  // it fires early rather than each time the deadline moves.
  void on_timer(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted || done_) return;
    if (Clock::now() < deadline_) return arm_timer();
    timed_out_ = true;
    if (phase_ == Phase::responding) local_addr_ = local_text();  // a write failure names it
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
  ConnectionEnv env_;
  ObservedConnection observed_{env_.settings.observer, protocol};
  boost::asio::steady_timer timer_;
  RequestReader reader_;
  Request request_;
  Response response_;
  std::string out_;
  std::size_t head_bytes_ = 0;  // of out_, when it holds a response
  std::size_t body_bytes_ = 0;  // of response_.body written after out_
  std::string local_addr_;      // taken when a write failure needs it
  Phase phase_ = Phase::fresh;
  Clock::time_point accepted_, deadline_, head_end_;
  bool head_done_ = false;
  bool timed_out_ = false;
  bool done_ = false;
};

// Serves one accepted connection as HTTP/1.x until it ends.
template <class Stream>
boost::asio::awaitable<void> serve_http1(Stream stream, ConnectionEnv env, ConnectionTicket ticket,
                                         std::string remote_addr) {
  auto connection =
      std::make_shared<Http1Connection<Stream>>(std::move(stream), env, std::move(ticket), std::move(remote_addr));
  co_await connection->run();
}

}  // namespace http
