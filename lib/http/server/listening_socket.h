// Listening socket: an open, listening TCP socket on its way from one server instance to the next.
#pragma once

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <utility>

namespace http {

// Owns the descriptor while no instance accepts on it, so connection attempts wait in
// its backlog instead of being refused; closes it when dropped. Move-only.
class ListeningSocket {
 public:
  ListeningSocket() = default;
  ListeningSocket(boost::asio::ip::tcp protocol, int fd) noexcept : protocol_(protocol), fd_(fd) {}
  ListeningSocket(ListeningSocket&& other) noexcept : protocol_(other.protocol_), fd_(std::exchange(other.fd_, -1)) {}
  ListeningSocket& operator=(ListeningSocket&& other) noexcept {
    std::swap(protocol_, other.protocol_);
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~ListeningSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool valid() const noexcept { return fd_ >= 0; }
  boost::asio::ip::tcp protocol() const noexcept { return protocol_; }
  // Gives the descriptor up to the caller; -1 when there is none.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
  int fd_ = -1;
};

}  // namespace http
