/*
 * Exchanges raw bytes with a server over one TCP socket, polling against a deadline so that a
 * silent peer cannot hang a test's reads or writes. Both readers draw on fill(), which appends to
 * buffered_ and is the one place that sets closed_. What a reader returns leaves buffered_, and
 * bytes beyond one response stay there for the next read.
 */
#include "lib/http/server/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace http::testing {

RawClient::RawClient(const char* host, std::uint16_t port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    // Only numeric addresses parse, so a name such as localhost ends here, before any socket
    // exists.
    connect_error_ = EINVAL;
    return;
  }
  fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // errno is saved first because close() may overwrite it.
    connect_error_ = errno;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t RawClient::local_port() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

void RawClient::close_write() { ::shutdown(fd_, SHUT_WR); }

bool RawClient::send(std::string_view data) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE; MSG_DONTWAIT keeps a full send buffer from blocking past the deadline.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
  return true;
}

bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Must precede poll(), which takes a negative timeout as endless; less than 1 ms left rounds
    // down to 0 and counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      buffered_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    closed_ = true;  // end of stream or reset
    return false;
  }
}

std::string RawClient::read_until_close(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!closed_ && fill(deadline)) {
  }
  return std::exchange(buffered_, {});
}

std::string RawClient::read_response(bool head_only, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t head_end;
  while ((head_end = buffered_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::exchange(buffered_, {});
  head_end += 4;
  std::size_t length = 0;
  std::string head = buffered_.substr(0, head_end);
  if (std::size_t at = head.find("\r\nContent-Length: "); at != std::string::npos && !head_only)
    length = std::stoul(head.substr(at + 18));
  while (buffered_.size() < head_end + length)
    if (!fill(deadline)) break;
  // After a timeout the body may be short: substr then returns what there is, and erasing
  // out.size() bytes keeps the start of a following response.
  std::string out = buffered_.substr(0, head_end + length);
  buffered_.erase(0, out.size());
  return out;
}

}  // namespace http::testing
