// TLS stream: the server side of one TLS connection, OpenSSL reading and writing its socket itself.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>
#include <string_view>

#include "lib/http/server/server.h"

namespace http {

// What a step that cannot finish yet waits for on the socket.
enum class TlsWait { none, read, write };

// OpenSSL reads the socket into its own record buffer and writes its records
// straight to the socket; with SSL_MODE_RELEASE_BUFFERS (set on the context) a
// connection that has nothing in flight holds no buffer at all. A stream that
// copies through memory buffers (asio's ssl::stream) keeps four of 17 KiB each for
// the whole life of every connection.
//
// Two ways to use it, on the socket's worker only:
// - the Asio stream operations (async_handshake, async_read_some,
//   async_write_some), for code written against streams;
// - read_some() and write_some(), which do what can be done now and tell what to
//   wait for, so that a connection reads into a buffer of its worker rather than
//   one of its own. A reader and a writer may take turns on one stream.
// Errors are those of asio's ssl::stream: asio::error::eof after the peer's
// close_notify, ssl::error::stream_truncated for an end without one, OpenSSL's
// error codes in asio's SSL category, the system's for the socket's failures, and
// asio::error::bad_descriptor once the socket is closed (nothing more touches it).
// A stream OpenSSL had no memory for fails every step with asio::error::no_memory.
class TlsStream {
 public:
  using executor_type = WorkerSocket::executor_type;
  using next_layer_type = WorkerSocket;
  using lowest_layer_type = WorkerSocket;

  // A server-side stream under `context` over `socket`, of which `prefix` (at most
  // 16 bytes: the start of the first record) has been read already.
  TlsStream(WorkerSocket socket, SSL_CTX* context, std::string_view prefix = {});
  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&&) = delete;
  ~TlsStream();

  executor_type get_executor() { return socket_.get_executor(); }
  WorkerSocket& next_layer() { return socket_; }
  const WorkerSocket& next_layer() const { return socket_; }
  WorkerSocket& lowest_layer() { return socket_; }
  SSL* native_handle() const { return ssl_; }

  // One step each: `n` bytes went, or an error in `ec`, unless the step waits.
  TlsWait handshake(boost::system::error_code& ec);
  TlsWait read_some(std::span<char> into, std::size_t& n, boost::system::error_code& ec);
  TlsWait write_some(std::span<const char> from, std::size_t& n, boost::system::error_code& ec);

  // Resumes the caller once the socket is ready for `wait`.
  template <class Token>
  auto async_wait(TlsWait wait, Token&& token) {
    return socket_.async_wait(
        wait == TlsWait::write ? boost::asio::socket_base::wait_write : boost::asio::socket_base::wait_read,
        std::forward<Token>(token));
  }

  template <class Token>
  auto async_handshake(Token&& token) {
    return drive<void(boost::system::error_code)>(
        [this](std::size_t&, boost::system::error_code& ec) { return handshake(ec); }, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    auto buffer = first_buffer(buffers);
    std::span<char> into(static_cast<char*>(buffer.data()), buffer.size());
    return drive<void(boost::system::error_code, std::size_t)>(
        [this, into](std::size_t& n, boost::system::error_code& ec) { return read_some(into, n, ec); },
        std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    auto buffer = first_buffer(buffers);
    std::span<const char> from(static_cast<const char*>(buffer.data()), buffer.size());
    return drive<void(boost::system::error_code, std::size_t)>(
        [this, from](std::size_t& n, boost::system::error_code& ec) { return write_some(from, n, ec); },
        std::forward<Token>(token));
  }

 private:
  // Like ssl::stream, an operation on a sequence of buffers takes its first
  // non-empty one; asio::async_write goes on with the rest.
  template <class Buffers>
  static auto first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (typename std::iterator_traits<decltype(it)>::value_type buffer(*it); buffer.size() > 0) return buffer;
    return typename std::iterator_traits<decltype(boost::asio::buffer_sequence_begin(buffers))>::value_type();
  }

  // Runs `step` until it no longer waits. An operation that needs no wait
  // completes through the executor, never inside its initiation.
  template <class Signature, class Step, class Token>
  auto drive(Step step, Token&& token) {
    return boost::asio::async_compose<Token, Signature>(
        [this, step, waited = false, done = false, result = boost::system::error_code(), bytes = std::size_t{0}](
            auto& self, boost::system::error_code wait_error = {}) mutable {
          if (!done) {
            if (wait_error) {
              result = wait_error;
            } else {
              TlsWait wait = step(bytes, result);
              if (wait != TlsWait::none) {
                waited = true;
                return async_wait(wait, std::move(self));
              }
            }
            done = true;
            if (!waited) return boost::asio::post(socket_.get_executor(), std::move(self));
          }
          if constexpr (std::is_same_v<Signature, void(boost::system::error_code)>)
            self.complete(result);
          else
            self.complete(result, bytes);
        },
        token, socket_);
  }

  // False, with the reason in `ec`, once the socket is closed or when OpenSSL had
  // no memory for the stream.
  bool usable(boost::system::error_code& ec) const;
  TlsWait finish(int ok, std::size_t& n, boost::system::error_code& ec);

  WorkerSocket socket_;
  SSL* ssl_ = nullptr;
};

}  // namespace http
