#include "lib/http/tls/certificate_store.h"

#include <ctime>

namespace http {

void AlpnChallenges::set(const std::string& domain, X509Ptr certificate, EvpPkeyPtr key) {
  std::lock_guard lock(mutex_);
  entries_[domain] = Entry{std::move(certificate), std::move(key)};
}

void AlpnChallenges::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

bool AlpnChallenges::install(SSL* ssl, std::string_view domain) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(domain);
  if (found == entries_.end()) return false;
  // The context's own certificate would stay in the slot of its key type, and could
  // be chosen over a challenge key of another type.
  SSL_certs_clear(ssl);
  return SSL_use_certificate(ssl, found->second.certificate.get()) == 1 &&
         SSL_use_PrivateKey(ssl, found->second.key.get()) == 1;
}

void CertificateStore::replace(std::unique_ptr<boost::asio::ssl::context> next) {
  if (next) {
    SSL_CTX* ctx = next->native_handle();
    tickets_.install(ctx);
    // The list names suites OpenSSL always has: it cannot fail.
    if (policy_ == TlsPolicy::intermediate) SSL_CTX_set_cipher_list(ctx, intermediate_ciphers);
  }
  current_.replace(std::move(next));
}

std::int64_t not_after_epoch(X509* certificate) {
  struct tm tm {};
  const ASN1_TIME* t = certificate ? X509_get0_notAfter(certificate) : nullptr;
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace http
