#include "lib/http/tls/key_pair.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/http/tls/test_pki.h"

namespace http {
namespace {

class KeyPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<test::Pki>();
    const test::Pki& p = *pki_;
    p.key("rsa.key", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    p.cert("rsa.crt", "rsa.key");
    p.key("rsa2.key", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    p.key("ec.key", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    p.cert("ec.crt", "ec.key");
    p.key("ed25519.key", "-algorithm ED25519");
    p.cert("ed25519.crt", "ed25519.key");
    p.key("ed448.key", "-algorithm ED448");
    p.cert("ed448.crt", "ed448.key");
    p.key("x25519.key", "-algorithm X25519");
    ASSERT_TRUE(p.openssl("pkey -in rsa.key -traditional -out rsa_pkcs1.key"));
    ASSERT_TRUE(p.openssl("ec -in ec.key -out ec_sec1.key"));
    ASSERT_TRUE(p.openssl("ecparam -name prime256v1 -out ec_params.pem"));
    ASSERT_TRUE(p.openssl("pkey -in rsa.key -pubout -out rsa.pub"));
    ASSERT_TRUE(p.openssl("pkey -in rsa.key -aes128 -passout pass:secret -out rsa_encrypted.key"));
    p.write("ec_params_sec1.key", p.read("ec_params.pem") + p.read("ec_sec1.key"));
    std::string relabelled = p.read("ec_sec1.key");
    for (size_t at; (at = relabelled.find("EC PRIVATE KEY")) != std::string::npos;) relabelled.erase(at, 3);
    p.write("sec1_labelled_pkcs8.key", relabelled);
    p.write("chain.crt", p.read("rsa.crt") + p.read("ec.crt"));
    p.write("mixed.crt", "comment line\n" + p.read("x25519.key") + p.read("rsa.crt"));
    p.write("text.pem", "no PEM here\n");
    p.write("params_and_pub.pem", p.read("ec_params.pem") + p.read("rsa.pub"));
    // "not a certificate" and "not a key" in base64: armour that holds no DER.
    p.write("garbage.crt", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
    p.write("garbage.key", "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
  }
  static void TearDownTestSuite() { pki_.reset(); }

  static std::string path(std::string_view name) { return pki_->path(name); }
  static inline std::unique_ptr<test::Pki> pki_;
};

TEST_F(KeyPairTest, AcceptsEveryKeyEncodingAndTheWholeChain) {
  struct Case {
    const char* cert;
    const char* key;
    int key_type;
    size_t chain_length;
  };
  const std::vector<Case> cases = {
      {"rsa.crt", "rsa.key", EVP_PKEY_RSA, 1},                // PKCS #8
      {"rsa.crt", "rsa_pkcs1.key", EVP_PKEY_RSA, 1},          // PKCS #1
      {"ec.crt", "ec.key", EVP_PKEY_EC, 1},                   // PKCS #8
      {"ec.crt", "ec_sec1.key", EVP_PKEY_EC, 1},              // SEC 1
      {"ec.crt", "ec_params_sec1.key", EVP_PKEY_EC, 1},       // EC PARAMETERS block skipped
      {"ec.crt", "sec1_labelled_pkcs8.key", EVP_PKEY_EC, 1},  // the label does not pick the encoding
      {"ed25519.crt", "ed25519.key", EVP_PKEY_ED25519, 1},
      {"chain.crt", "rsa.key", EVP_PKEY_RSA, 2},
      {"mixed.crt", "rsa.key", EVP_PKEY_RSA, 1},  // other blocks in the certificate file skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " + " + c.key);
    auto pair = load_key_pair(path(c.cert), path(c.key));
    ASSERT_TRUE(pair) << pair.error().message;
    EXPECT_EQ(EVP_PKEY_get_base_id(pair->key.get()), c.key_type);
    EXPECT_EQ(pair->chain.size(), c.chain_length);
  }
}

TEST_F(KeyPairTest, FailsWithTheListenerTexts) {
  struct Case {
    const char* cert;
    const char* key;
    std::string want;
  };
  const std::string skipped = "after skipping PEM blocks of the following types: ";
  const std::vector<Case> cases = {
      {"text.pem", "rsa.key", "tls: failed to find any PEM data in certificate input"},
      {"rsa.key", "rsa.crt",
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
       "have been switched"},
      {"ec_params_sec1.key", "ec.key",
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input " + skipped +
           "[EC PARAMETERS EC PRIVATE KEY]"},
      {"rsa.pub", "rsa.key",
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input " + skipped + "[PUBLIC KEY]"},
      {"rsa.crt", "text.pem", "tls: failed to find any PEM data in key input"},
      {"rsa.crt", "rsa.crt", "tls: found a certificate rather than a key in the PEM for the private key"},
      {"rsa.crt", "chain.crt",
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input " + skipped +
           "[CERTIFICATE CERTIFICATE]"},
      {"rsa.crt", "params_and_pub.pem",
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input " + skipped +
           "[EC PARAMETERS PUBLIC KEY]"},
      {"rsa.crt", "garbage.key", "tls: failed to parse private key"},
      {"rsa.crt", "rsa_encrypted.key", "tls: failed to parse private key"},
      {"rsa.crt", "x25519.key", "tls: found unknown private key type in PKCS#8 wrapping"},
      {"rsa.crt", "ed448.key", "tls: found unknown private key type in PKCS#8 wrapping"},
      {"rsa.crt", "ec.key", "tls: private key type does not match public key type"},
      {"ed25519.crt", "rsa.key", "tls: private key type does not match public key type"},
      {"rsa.crt", "rsa2.key", "tls: private key does not match public key"},
      {"ec.crt", "ed25519.key", "tls: private key type does not match public key type"},
      {"ed448.crt", "rsa.key", "tls: unknown public key algorithm"},
      {"missing.crt", "rsa.key", "open " + path("missing.crt") + ": no such file or directory"},
      {"rsa.crt", "missing.key", "open " + path("missing.key") + ": no such file or directory"},
      {".", "rsa.key", "read " + path(".") + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " + " + c.key);
    auto pair = load_key_pair(path(c.cert), path(c.key));
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().message, c.want);
  }
}

TEST_F(KeyPairTest, ReportsTheX509ParserForAnUnparsableCertificate) {
  auto pair = load_key_pair(path("garbage.crt"), path("rsa.key"));
  ASSERT_FALSE(pair);
  EXPECT_TRUE(pair.error().message.starts_with("x509: malformed certificate")) << pair.error().message;
}

TEST_F(KeyPairTest, ReadsTheCertificateBeforeTheKey) {
  auto pair = load_key_pair(path("missing.crt"), path("missing.key"));
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().message, "open " + path("missing.crt") + ": no such file or directory");
  EXPECT_EQ(pair.error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace http
