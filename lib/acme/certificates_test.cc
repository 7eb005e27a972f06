#include "lib/acme/certificates.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace acme {
namespace {

TEST(Csr, NamesEveryDomainAndIsSignedByTheKey) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key);
  auto der = make_csr({"a.example", "b.example"}, *key);
  ASSERT_TRUE(der);
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, key->get()), 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  ASSERT_NE(exts, nullptr);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sk_GENERAL_NAME_value(names, 1)->d.dNSName))),
      "b.example");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
}

TEST(ChallengeCertificate, CarriesTheCriticalDigestOfTheKeyAuthorization) {
  auto made = make_challenge_certificate("a.example", "token.thumb");
  ASSERT_TRUE(made);
  X509* cert = made->certificate.get();
  EXPECT_EQ(X509_verify(cert, made->key.get()), 1);
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int at = X509_get_ext_by_OBJ(cert, oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(cert, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  const std::string got(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        static_cast<size_t>(ASN1_STRING_length(value)));
  EXPECT_EQ(got, std::string("\x04\x20", 2) + sha256("token.thumb"));
  const CertificateFacts facts = certificate_facts(cert);
  EXPECT_EQ(facts.names, std::vector<std::string>{"a.example"});
  EXPECT_GT(facts.not_after, facts.not_before);
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

TEST(CheckIssued, RefusesAChainThatDoesNotFitItsKeyOrNames) {
  auto issued = make_challenge_certificate("a.example", "x");
  auto other = make_challenge_certificate("a.example", "y");
  ASSERT_TRUE(issued && other);
  const std::string chain = pem_of(issued->certificate.get());
  const std::string key = issued->key.private_pem();
  const std::int64_t now = certificate_facts(issued->certificate.get()).not_before + 60;
  const struct {
    const char* name;
    std::string chain, key;
    std::vector<std::string> names;
    std::int64_t now;
    std::string want;  // empty: accepted
  } cases[] = {
      {"fits", chain, key, {"a.example"}, now, ""},
      {"another key",
       chain,
       other->key.private_pem(),
       {"a.example"},
       now,
       "acme: the CA's certificate does not fit its key"},
      {"a name missing",
       chain,
       key,
       {"a.example", "b.example"},
       now,
       "acme: the CA's certificate does not name b.example"},
      {"expired", chain, key, {"a.example"}, now + 30 * 86400, "acme: the CA's certificate has expired"},
      {"not PEM", "<html>", key, {"a.example"}, now, "acme: the CA's certificate does not parse"},
  };
  for (const auto& c : cases) {
    auto r = check_issued(c.chain, c.key, c.names, c.now);
    EXPECT_EQ(r ? std::string() : r.error().message, c.want) << c.name;
  }
}

}  // namespace
}  // namespace acme
