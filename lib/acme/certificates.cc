#include "lib/acme/certificates.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

namespace acme {
namespace {

struct ReqFree {
  void operator()(X509_REQ* r) const noexcept { X509_REQ_free(r); }
};
struct ExtensionsFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const noexcept { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* e) const noexcept { X509_EXTENSION_free(e); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const noexcept { GENERAL_NAMES_free(n); }
};
struct OctetsFree {
  void operator()(ASN1_OCTET_STRING* o) const noexcept { ASN1_OCTET_STRING_free(o); }
};
struct ObjectFree {
  void operator()(ASN1_OBJECT* o) const noexcept { ASN1_OBJECT_free(o); }
};

base::Error openssl_error(const char* what) {
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  ERR_clear_error();
  return base::make_error(std::errc::invalid_argument,
                          std::string("acme: ") + what + (reason ? std::string(": ") + reason : ""));
}

// "DNS:a,DNS:b", as X509V3_EXT_conf_nid reads a subjectAltName.
std::string san_text(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "DNS:" : ",DNS:") + n;
  return out;
}

std::unique_ptr<X509_EXTENSION, ExtensionFree> san_extension(const std::vector<std::string>& names) {
  return std::unique_ptr<X509_EXTENSION, ExtensionFree>(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san_text(names).c_str()));
}

bool set_common_name(X509_NAME* subject, const std::string& name) {
  return X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()),
                                    -1, -1, 0) == 1;
}

}  // namespace

base::Result<std::string> make_csr(const std::vector<std::string>& names, const EcKey& key) {
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req || names.empty()) return openssl_error("making the CSR");
  if (X509_REQ_set_version(req.get(), 0) != 1 || !set_common_name(X509_REQ_get_subject_name(req.get()), names[0]) ||
      X509_REQ_set_pubkey(req.get(), key.get()) != 1)
    return openssl_error("making the CSR");
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsFree> extensions(sk_X509_EXTENSION_new_null());
  auto san = san_extension(names);
  if (!extensions || !san || sk_X509_EXTENSION_push(extensions.get(), san.get()) == 0)
    return openssl_error("making the CSR");
  san.release();  // owned by the stack now
  if (X509_REQ_add_extensions(req.get(), extensions.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0)
    return openssl_error("signing the CSR");
  int length = i2d_X509_REQ(req.get(), nullptr);
  if (length <= 0) return openssl_error("encoding the CSR");
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &out);
  return der;
}

base::Result<ChallengeCertificate> make_challenge_certificate(std::string_view name,
                                                              std::string_view key_authorization) {
  auto key = EcKey::generate();
  if (!key) return key.error();
  X509Ptr cert(X509_new());
  if (!cert) return openssl_error("making the challenge certificate");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return openssl_error("making the challenge certificate");
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  const std::string host(name);
  bool ok = bn && X509_set_version(cert.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600) != nullptr &&
            set_common_name(X509_get_subject_name(cert.get()), host) &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1 &&
            X509_set_pubkey(cert.get(), key->get()) == 1;
  if (!ok) return openssl_error("making the challenge certificate");
  auto san = san_extension({host});
  if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) return openssl_error("making the challenge certificate");
  // RFC 8737, 3: the extension's value is the DER of an OCTET STRING holding the
  // SHA-256 of the key authorization, and the extension is critical.
  const std::string digest = sha256(key_authorization);
  std::string value = std::string("\x04\x20", 2) + digest;
  std::unique_ptr<ASN1_OBJECT, ObjectFree> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  std::unique_ptr<ASN1_OCTET_STRING, OctetsFree> octets(ASN1_OCTET_STRING_new());
  if (!oid || !octets ||
      ASN1_OCTET_STRING_set(octets.get(), reinterpret_cast<const unsigned char*>(value.data()),
                            static_cast<int>(value.size())) != 1)
    return openssl_error("making the challenge certificate");
  std::unique_ptr<X509_EXTENSION, ExtensionFree> ident(
      X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, octets.get()));
  if (!ident || X509_add_ext(cert.get(), ident.get(), -1) != 1 || X509_sign(cert.get(), key->get(), EVP_sha256()) <= 0)
    return openssl_error("making the challenge certificate");
  return ChallengeCertificate{std::move(cert), std::move(*key)};
}

CertificateFacts certificate_facts(X509* certificate) {
  CertificateFacts facts;
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = n->d.dNSName;
    facts.names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                             static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  auto epoch = [](const ASN1_TIME* t) -> std::int64_t {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    return static_cast<std::int64_t>(timegm(&tm));
  };
  facts.not_before = epoch(X509_get0_notBefore(certificate));
  facts.not_after = epoch(X509_get0_notAfter(certificate));
  return facts;
}

base::Result<void> check_issued(std::string_view chain_pem, std::string_view key_pem,
                                const std::vector<std::string>& names, std::int64_t now) {
  auto refused = [](const std::string& why) {
    return base::make_error(std::errc::invalid_argument, "acme: the CA's certificate " + why);
  };
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())),
                                          &BIO_free);
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!cert) return refused("does not parse");
  auto key = EcKey::from_pem(key_pem);
  if (!key) return key.error();
  if (X509_check_private_key(cert.get(), key->get()) != 1) {
    ERR_clear_error();
    return refused("does not fit its key");
  }
  const CertificateFacts facts = certificate_facts(cert.get());
  for (const auto& name : names)
    if (std::find(facts.names.begin(), facts.names.end(), name) == facts.names.end())
      return refused("does not name " + name);
  if (facts.not_after <= now) return refused("has expired");
  return {};
}

}  // namespace acme
