// KeyPair: the certificate chain and private key a TLS listener presents, read from PEM files.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace http {

struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct KeyPair {
  std::vector<X509Ptr> chain;  // the server's own certificate first, then the rest in file order
  EvpPkeyPtr key;              // RSA, ECDSA or Ed25519; belongs to chain[0]
};

// Builds a key pair from PEM texts. Every "CERTIFICATE" block of `cert_pem`, in
// order, forms the chain; the first block of `key_pem` whose type is "PRIVATE KEY"
// or ends in " PRIVATE KEY" holds the key, tried as PKCS #1, PKCS #8 and SEC 1 in
// that order. Fails with the listener's fixed texts ("tls: failed to find any PEM
// data in certificate input", ...) or the X.509 parser's message.
base::Result<KeyPair> parse_key_pair(std::string_view cert_pem, std::string_view key_pem);

// Reads the certificate file, then the key file, each whole, and builds the pair
// from them. A file that cannot be read fails with "open <path>: <reason>" (or
// "read <path>: <reason>"), the reason being the system's, in lower case.
base::Result<KeyPair> load_key_pair(const std::string& cert_path, const std::string& key_path);

}  // namespace http
