// Certificates: the CSR that finalises an order, the TLS-ALPN-01 challenge certificate
// (RFC 8737) and what korvel reads back from an issued certificate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/acme/ec_key.h"
#include "lib/acme/openssl_handles.h"
#include "lib/base/error.h"

namespace acme {

// The DER of a PKCS #10 request for `names` (the first also as the subject's common
// name) signed by `key`.
base::Result<std::string> make_csr(const std::vector<std::string>& names, const EcKey& key);

// A self-signed certificate for `name` carrying the critical acmeIdentifier extension
// (1.3.6.1.5.5.7.1.31) with the SHA-256 of `key_authorization`, and its fresh key.
struct ChallengeCertificate {
  X509Ptr certificate;
  EcKey key;
};
base::Result<ChallengeCertificate> make_challenge_certificate(std::string_view name,
                                                              std::string_view key_authorization);

// What korvel checks of a certificate: its DNS names and validity, in seconds since
// the epoch.
struct CertificateFacts {
  std::vector<std::string> names;  // subjectAltName dNSName entries, as written
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};
CertificateFacts certificate_facts(X509* certificate);

// Checks what a CA issued before it is stored or served: the first certificate of
// `chain_pem` parses, belongs to the key of `key_pem`, names each of `names` and has
// not expired at `now` (seconds since the epoch). Fails with "acme: the CA's
// certificate ...".
base::Result<void> check_issued(std::string_view chain_pem, std::string_view key_pem,
                                const std::vector<std::string>& names, std::int64_t now);

}  // namespace acme
