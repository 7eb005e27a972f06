// OpenSSL handles: the owning pointers of the OpenSSL objects the ACME client makes.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace acme {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

}  // namespace acme
