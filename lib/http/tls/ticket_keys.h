// TicketKeys: the keys that seal TLS session tickets, kept from one context to the next
// and rotated on a schedule, the previous key still accepted.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace http {

class TicketKeys {
 public:
  // Seconds since the epoch; the wall clock unless a test gives its own.
  using Now = std::function<std::int64_t()>;

  // A fresh random key, replaced every `rotation`; tickets sealed with the key before
  // it are still opened (and renewed) for one more period.
  explicit TicketKeys(std::chrono::seconds rotation = std::chrono::hours(12), Now now = {});
  TicketKeys(const TicketKeys&) = delete;
  TicketKeys& operator=(const TicketKeys&) = delete;

  // Makes `ctx` seal and open its tickets with these keys (TLS 1.2 and 1.3 alike), so
  // a client resumes its session across contexts that share them, as a reload makes.
  // The keys must outlive `ctx`.
  void install(SSL_CTX* ctx);

  struct Key {
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, 32> aes{};
    std::array<unsigned char, 32> hmac{};
  };
  enum class Found { none, current, previous };
  // The key to seal a new ticket with, rotating first when its time has come.
  Key sealing();
  // The key named `name` (16 bytes) for opening a ticket.
  Found opening(const unsigned char* name, Key& key);

 private:
  void rotate_if_due();

  const std::chrono::seconds rotation_;
  const Now now_;
  std::mutex mutex_;
  Key current_, previous_;
  bool has_previous_ = false;
  std::int64_t made_ = 0;  // when current_ was made
};

}  // namespace http
