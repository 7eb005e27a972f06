/*
 * Plugs a non-blocking socket into OpenSSL through a custom BIO and turns the outcome of each
 * OpenSSL call into a wait or an error code. The constructor ties one heap-allocated SocketBio to
 * the SSL object, and from then on OpenSSL calls bio_read and bio_write itself. The handshake,
 * read and write steps share one pattern: check that the stream is usable, clear OpenSSL's error
 * queue, make one call and let finish() interpret it. Socket errors travel beside OpenSSL's own,
 * in SocketBio::error.
 */
#include "lib/http/server/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace http {
namespace {

namespace asio = boost::asio;

// The socket as OpenSSL sees it: the bytes read before the handshake began come
// first, then the socket's own. A failure of the socket is kept, since errno may
// change before OpenSSL's caller looks.
struct SocketBio {
  int fd = -1;
  std::array<char, 16> prefix{};
  size_t prefix_size = 0, prefix_read = 0;
  int error = 0;
  bool eof = false;
};

SocketBio& state(BIO* bio) { return *static_cast<SocketBio*>(BIO_get_data(bio)); }

int bio_read(BIO* bio, char* out, int size) {
  SocketBio& s = state(bio);
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  // The prefix is served without touching the socket, possibly in several reads: with 5 bytes held
  // and 3 asked for, the calls return 3, then 2, and only the next one reaches recv.
  if (s.prefix_read < s.prefix_size) {
    size_t n = std::min(static_cast<size_t>(size), s.prefix_size - s.prefix_read);
    std::memcpy(out, s.prefix.data() + s.prefix_read, n);
    s.prefix_read += n;
    return static_cast<int>(n);
  }
  ssize_t n = ::recv(s.fd, out, static_cast<size_t>(size), 0);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    s.eof = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    // Without the retry flag SSL_get_error would report a failed call instead of
    // SSL_ERROR_WANT_READ, and finish() would end the connection over an empty socket.
    BIO_set_retry_read(bio);
    return -1;
  }
  s.error = errno;
  return -1;
}

int bio_write(BIO* bio, const char* data, int size) {
  SocketBio& s = state(bio);
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  // MSG_NOSIGNAL makes a write to a connection the peer has closed fail with EPIPE instead of
  // raising SIGPIPE.
  ssize_t n = ::send(s.fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_write(bio);
    return -1;
  }
  s.error = errno;
  return -1;
}

long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    // Nothing is buffered here, so a flush has succeeded already; OpenSSL flushes during the
    // handshake and takes 0 for a failure.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return state(bio).eof ? 1 : 0;
    case BIO_CTRL_PENDING: {
      SocketBio& s = state(bio);
      return static_cast<long>(s.prefix_size - s.prefix_read);
    }
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_data(bio, new (std::nothrow) SocketBio);
  BIO_set_init(bio, 1);
  return BIO_get_data(bio) != nullptr ? 1 : 0;
}

// Frees the state only. The descriptor belongs to the stream's socket_, which closes it.
int bio_destroy(BIO* bio) {
  delete static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

// Null when OpenSSL is out of memory.
const BIO_METHOD* socket_bio_method() {
  // Built once, on first use, and shared by all streams. A null result is kept too.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "worker socket");
    if (m && BIO_meth_set_read(m, &bio_read) == 1 && BIO_meth_set_write(m, &bio_write) == 1 &&
        BIO_meth_set_ctrl(m, &bio_ctrl) == 1 && BIO_meth_set_create(m, &bio_create) == 1 &&
        BIO_meth_set_destroy(m, &bio_destroy) == 1)
      return m;
    BIO_meth_free(m);
    return static_cast<BIO_METHOD*>(nullptr);
  }();
  return method;
}

}  // namespace

TlsStream::TlsStream(WorkerSocket socket, SSL_CTX* context, std::string_view prefix) : socket_(std::move(socket)) {
  const BIO_METHOD* method = socket_bio_method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  ssl_ = bio ? SSL_new(context) : nullptr;
  if (!ssl_) {
    BIO_free(bio);
    ERR_clear_error();
    return;
  }
  SocketBio& s = state(bio);
  s.fd = socket_.native_handle();
  s.prefix_size = std::min(prefix.size(), s.prefix.size());
  std::memcpy(s.prefix.data(), prefix.data(), s.prefix_size);
  // The one BIO serves both directions and now belongs to ssl_, so SSL_free releases it along with
  // its SocketBio.
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
  // Records that arrived together are read with one call, and a write may end
  // after whole records with the rest still to go, its buffer moved meanwhile.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  boost::system::error_code ec;
  // bio_read and bio_write use the raw descriptor, so a blocking socket would stall the whole
  // worker.
  socket_.non_blocking(true, ec);
}

// The BIO holds the descriptor's number and no pointer to the stream, so it stays valid after a
// move. Operations started by drive() capture `this`, so none may be pending.
TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)) {}

TlsStream::~TlsStream() { SSL_free(ssl_); }

bool TlsStream::usable(boost::system::error_code& ec) const {
  // The BIO keeps its own copy of the descriptor number, which the system may reuse after a close;
  // checking first keeps OpenSSL off another connection's socket.
  if (!socket_.is_open())
    ec = asio::error::bad_descriptor;
  else if (!ssl_)
    ec = asio::error::no_memory;
  else
    return true;
  return false;
}

TlsWait TlsStream::handshake(boost::system::error_code& ec) {
  ec = {};
  if (!usable(ec)) return TlsWait::none;
  // The error queue belongs to the thread, and SSL_get_error consults it: an entry left by another
  // connection could turn a plain wait into a failure.
  ERR_clear_error();
  size_t n = 0;
  return finish(SSL_do_handshake(ssl_), n, ec);
}

TlsWait TlsStream::read_some(std::span<char> into, std::size_t& n, boost::system::error_code& ec) {
  n = 0;
  ec = {};
  if (!usable(ec)) return TlsWait::none;
  if (into.empty()) return TlsWait::none;
  ERR_clear_error();
  return finish(SSL_read_ex(ssl_, into.data(), into.size(), &n), n, ec);
}

TlsWait TlsStream::write_some(std::span<const char> from, std::size_t& n, boost::system::error_code& ec) {
  n = 0;
  ec = {};
  if (!usable(ec)) return TlsWait::none;
  if (from.empty()) return TlsWait::none;
  ERR_clear_error();
  return finish(SSL_write_ex(ssl_, from.data(), from.size(), &n), n, ec);
}

// `ok` is what the OpenSSL call returned: 1 when it succeeded.
TlsWait TlsStream::finish(int ok, std::size_t& n, boost::system::error_code& ec) {
  SocketBio& s = state(SSL_get_rbio(ssl_));
  // Taken even on success, so that an old errno cannot be blamed for a later failure.
  int socket_error = std::exchange(s.error, 0);
  if (ok == 1) {
    ec = {};
    return TlsWait::none;
  }
  n = 0;
  // Must precede ERR_get_error, which removes the queue entry that SSL_get_error looks at.
  int ssl_error = SSL_get_error(ssl_, ok);
  unsigned long queued = ERR_get_error();
  ERR_clear_error();
  switch (ssl_error) {
    // The wait follows what OpenSSL needs from the socket, not the caller's operation: a write may
    // have to wait for reading.
    case SSL_ERROR_WANT_READ:
      return TlsWait::read;
    case SSL_ERROR_WANT_WRITE:
      return TlsWait::write;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      return TlsWait::none;
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        ec = asio::ssl::error::stream_truncated;
      else
        ec = boost::system::error_code(static_cast<int>(queued), asio::error::get_ssl_category());
      return TlsWait::none;
    default:  // SSL_ERROR_SYSCALL and the rest: the socket failed, or ended early
      if (socket_error != 0)
        ec = boost::system::error_code(socket_error, boost::system::system_category());
      else
        ec = asio::ssl::error::stream_truncated;
      return TlsWait::none;
  }
}

}  // namespace http
