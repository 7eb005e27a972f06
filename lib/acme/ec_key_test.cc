#include "lib/acme/ec_key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include "lib/acme/base64url.h"
#include "lib/acme/jws.h"

namespace acme {
namespace {

// Verifies a JWS signature (R and S side by side) with OpenSSL, through its DER form.
bool verifies(const EcKey& key, std::string_view data, std::string_view raw) {
  if (raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG_set0(sig, BN_bin2bn(p, 32, nullptr), BN_bin2bn(p + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx, der, static_cast<size_t>(length), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TEST(Base64url, PadsNothingAndUsesTheUrlAlphabet) {
  const struct {
    std::string_view in, want;
  } cases[] = {{"", ""},        {"f", "Zg"},         {"fo", "Zm8"},
               {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xff\xfe\xfd\xfc", "__79_A"}};
  for (const auto& c : cases) EXPECT_EQ(base64url(c.in), c.want) << c.in;
}

TEST(EcKey, SignsWhatOpenSslVerifiesAndSurvivesPem) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key);
  for (std::string_view data : {"", "header.payload", "x"}) {
    auto sig = key->sign(data);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(verifies(*key, data, *sig));
    EXPECT_FALSE(verifies(*key, std::string(data) + "!", *sig));
  }
  auto again = EcKey::from_pem(key->private_pem());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->jwk(), key->jwk());
  EXPECT_EQ(again->thumbprint(), key->thumbprint());
  EXPECT_EQ(key->jwk().rfind(R"({"crv":"P-256","kty":"EC","x":")", 0), 0u);
  EXPECT_EQ(key->thumbprint().size(), 43u);  // 32 bytes
}

TEST(EcKey, RefusesWhatIsNoP256Key) {
  EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  ASSERT_NE(rsa, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, rsa, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(rsa);
  auto key = EcKey::from_pem(pem);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "acme: the key is not a P-256 key");
  EXPECT_FALSE(EcKey::from_pem("not a key"));
}

TEST(Jws, SignsTheProtectedHeaderAndPayload) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key);
  auto jws = sign_request(*key, "", "n1", "https://ca/new-acct", R"({"a":1})");
  ASSERT_TRUE(jws);
  auto field = [&](std::string_view name) {
    auto at = jws->find("\"" + std::string(name) + "\":\"") + name.size() + 4;
    return jws->substr(at, jws->find('"', at) - at);
  };
  const std::string header = R"({"alg":"ES256","jwk":)" + key->jwk() + R"(,"nonce":"n1","url":"https://ca/new-acct"})";
  EXPECT_EQ(field("protected"), base64url(header));
  EXPECT_EQ(field("payload"), base64url(R"({"a":1})"));
  auto with_kid = sign_request(*key, "https://ca/acct/1", "n2", "https://ca/order", "");
  ASSERT_TRUE(with_kid);
  EXPECT_NE(
      with_kid->find(base64url(R"({"alg":"ES256","kid":"https://ca/acct/1","nonce":"n2","url":"https://ca/order"})")),
      std::string::npos);
  EXPECT_NE(with_kid->find(R"("payload":"")"), std::string::npos);  // POST-as-GET
}

}  // namespace
}  // namespace acme
