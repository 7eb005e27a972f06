// Test client: a raw TCP connection to a server on loopback, with bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace http::testing {

class RawClient {
 public:
  // Connects to `host` ("127.0.0.1" or "::1") at `port`; connected() tells whether it worked.
  RawClient(const char* host, std::uint16_t port);
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient();

  bool connected() const noexcept { return fd_ >= 0; }
  int connect_error() const noexcept { return connect_error_; }
  std::uint16_t local_port() const;

  // Ends the sending side (the server sees the end of its input).
  void close_write();
  // Sends all of `data` unless the peer stops reading or closes (then false).
  bool send(std::string_view data);
  // Reads until the peer closes (or resets) the connection or `limit` passes.
  std::string read_until_close(std::chrono::milliseconds limit = std::chrono::seconds(3));
  // Reads one response: its head and a body of its Content-Length (none when absent
  // or when `head_only`, as for HEAD).
  std::string read_response(bool head_only = false, std::chrono::milliseconds limit = std::chrono::seconds(3));
  // True once a read saw the end of the connection.
  bool closed() const noexcept { return closed_; }

 private:
  // Appends what arrives within the time left to buffered_; false on timeout or end.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int connect_error_ = 0;
  bool closed_ = false;
  std::string buffered_;
};

}  // namespace http::testing
