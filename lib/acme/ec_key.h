// EcKey: an ECDSA P-256 key, as the ACME account and each certificate use it.
#pragma once

#include <string>
#include <string_view>

#include "lib/acme/openssl_handles.h"
#include "lib/base/error.h"

namespace acme {

class EcKey {
 public:
  // A fresh random key. Fails only when OpenSSL cannot make one.
  static base::Result<EcKey> generate();
  // The key of a PEM "PRIVATE KEY" text (PKCS #8) or SEC 1 "EC PRIVATE KEY";
  // fails with "acme: ..." when it holds no P-256 key.
  static base::Result<EcKey> from_pem(std::string_view pem);

  // PKCS #8 PEM of the private key.
  std::string private_pem() const;
  // The public key as a JWK (RFC 7517) with its members in the order RFC 7638 hashes
  // them: {"crv":"P-256","kty":"EC","x":"...","y":"..."}.
  const std::string& jwk() const noexcept { return jwk_; }
  // base64url of SHA-256 of jwk(): the thumbprint of RFC 7638.
  std::string thumbprint() const;
  // The ES256 signature of `data` (RFC 7518, 3.4): R and S, 32 bytes each.
  base::Result<std::string> sign(std::string_view data) const;

  EVP_PKEY* get() const noexcept { return key_.get(); }

 private:
  explicit EcKey(EvpPkeyPtr key);
  EvpPkeyPtr key_;
  std::string jwk_;
};

// base64url of SHA-256 of `data`.
std::string sha256_base64url(std::string_view data);
// SHA-256 of `data`, 32 raw bytes.
std::string sha256(std::string_view data);

}  // namespace acme
