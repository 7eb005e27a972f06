// CertificateStore: the TLS context a listener hands each new handshake, replaced
// while serving, and the TLS-ALPN-01 challenge certificates (RFC 8737) it answers with.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/published.h"
#include "lib/http/tls/key_pair.h"
#include "lib/http/tls/ticket_keys.h"

namespace http {

inline constexpr std::string_view alpn_acme_tls = "acme-tls/1";

// The challenge certificates of the domains being validated now. Written by the ACME
// client's thread, read by handshakes that offer only "acme-tls/1"; a mutex guards
// the map, which ordinary handshakes never touch.
class AlpnChallenges {
 public:
  void set(const std::string& domain, X509Ptr certificate, EvpPkeyPtr key);
  void clear();
  // Puts the certificate of `domain` (and its key) on `ssl`; false when none is set.
  bool install(SSL* ssl, std::string_view domain) const;

 private:
  mutable std::mutex mutex_;
  struct Entry {
    X509Ptr certificate;
    EvpPkeyPtr key;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// What TLS 1.2 offers: OpenSSL's default suites, or Mozilla's intermediate choice of
// ECDHE key exchange with AEAD ciphers only (no static RSA, no CBC). TLS 1.3's suites
// are AEAD already and stay OpenSSL's.
enum class TlsPolicy { openssl_default, intermediate };

// The TLS 1.2 cipher list of the intermediate policy.
inline constexpr const char* intermediate_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

class CertificateStore {
 public:
  explicit CertificateStore(TlsPolicy policy = TlsPolicy::openssl_default) : policy_(policy) {}

  // The context for a handshake starting now, or nullptr while there is none. Valid
  // until the caller's piece of work ends on its worker (the grace period); the SSL
  // made from it keeps the context alive for the connection's life.
  boost::asio::ssl::context* get() const noexcept { return current_.get(); }
  // Publishes `next` for new handshakes, sealing its session tickets with the store's
  // keys (so sessions resume across replacements) and applying the store's policy;
  // the previous context is freed after the grace period. Connections already open
  // keep theirs. One writer at a time.
  void replace(std::unique_ptr<boost::asio::ssl::context> next);

  AlpnChallenges& challenges() noexcept { return challenges_; }

  // notAfter of the certificate now served, in seconds since the epoch; 0 when none.
  std::int64_t not_after() const noexcept { return not_after_.load(std::memory_order_relaxed); }
  void set_not_after(std::int64_t t) noexcept { not_after_.store(t, std::memory_order_relaxed); }

 private:
  const TlsPolicy policy_;
  TicketKeys tickets_;  // before current_: the contexts point at it
  base::Published<boost::asio::ssl::context> current_;
  AlpnChallenges challenges_;
  std::atomic<std::int64_t> not_after_{0};
};

// notAfter of `certificate` in seconds since the epoch; 0 when unreadable.
std::int64_t not_after_epoch(X509* certificate);

}  // namespace http
