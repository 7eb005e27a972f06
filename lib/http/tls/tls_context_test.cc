#include "lib/http/tls/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/tls/certificate_store.h"
#include "lib/http/tls/test_pki.h"

namespace http {
namespace {

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

struct Handshake {
  bool ok = false;
  std::string protocol;     // ALPN result seen by the server
  int chain_length = 0;     // certificates the client received
  unsigned long error = 0;  // the client's OpenSSL error on failure
  std::string peer;         // the common name of the certificate the client received
};

// A client and a server joined by a pair of memory BIOs, each in its role.
std::pair<SslPtr, SslPtr> connected_in_memory(SSL_CTX* client_ctx, SSL_CTX* server_ctx) {
  SslPtr client(SSL_new(client_ctx), &SSL_free), server(SSL_new(server_ctx), &SSL_free);
  BIO *client_bio = nullptr, *server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(client.get(), client_bio, client_bio);
  SSL_set_bio(server.get(), server_bio, server_bio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  return {std::move(client), std::move(server)};
}

// Runs a handshake between `server_ctx` and a client in memory.
Handshake handshake(SSL_CTX* server_ctx, std::string_view alpn_wire, int client_max_version = 0,
                    const char* server_name = nullptr) {
  SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (client_max_version) {
    SSL_CTX_set_min_proto_version(client_ctx.get(), client_max_version);
    SSL_CTX_set_max_proto_version(client_ctx.get(), client_max_version);
    SSL_CTX_set_security_level(client_ctx.get(), 0);
  }
  if (!alpn_wire.empty())
    SSL_CTX_set_alpn_protos(client_ctx.get(), reinterpret_cast<const unsigned char*>(alpn_wire.data()),
                            static_cast<unsigned>(alpn_wire.size()));
  auto [client, server] = connected_in_memory(client_ctx.get(), server_ctx);
  if (server_name) SSL_set_tlsext_host_name(client.get(), server_name);
  ERR_clear_error();

  Handshake result;
  for (int round = 0; round < 20; ++round) {
    int c = SSL_do_handshake(client.get());
    if (c <= 0 && SSL_get_error(client.get(), c) != SSL_ERROR_WANT_READ) break;
    int s = SSL_do_handshake(server.get());
    if (s <= 0 && SSL_get_error(server.get(), s) != SSL_ERROR_WANT_READ) {
      SSL_do_handshake(client.get());  // lets the client read the alert
      break;
    }
    if (c == 1 && s == 1) {
      result.ok = true;
      break;
    }
  }
  result.error = ERR_peek_last_error();
  ERR_clear_error();
  result.protocol = negotiated_alpn(server.get());
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.get())) result.chain_length = sk_X509_num(chain);
  if (X509* peer = SSL_get0_peer_certificate(client.get())) {
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    result.peer = cn;
  }
  return result;
}

class TlsContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<test::Pki>();
    pki_->key("leaf.key", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    pki_->cert("leaf.crt", "leaf.key");
    pki_->key("other.key", "-algorithm ED25519");
    pki_->cert("other.crt", "other.key");
    pki_->write("chain.crt", pki_->read("leaf.crt") + pki_->read("other.crt"));
  }
  static void TearDownTestSuite() { pki_.reset(); }

  static boost::asio::ssl::context context(const char* cert, const char* key) {
    auto pair = load_key_pair(pki_->path(cert), pki_->path(key));
    EXPECT_TRUE(pair) << pair.error().message;
    auto ctx = make_server_context(*pair);
    EXPECT_TRUE(ctx) << ctx.error().message;
    return std::move(*ctx);
  }
  static inline std::unique_ptr<test::Pki> pki_;
};

TEST(SelectAlpnTest, PrefersH2ThenHttp11) {
  struct Case {
    std::string list;
    std::optional<std::string_view> want;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"\x02h2\x08http/1.1", "h2"},
      {"\x08http/1.1\x02h2", "h2"},
      {"\x08http/1.1", "http/1.1"},
      {"\x06spdy/3\x08http/1.1", "http/1.1"},
      {"\x06spdy/3", std::nullopt},
      {"\x03h2c", std::nullopt},
      {"\x05h2", std::nullopt},       // length past the end
      {"\x00\x02h2"s, std::nullopt},  // empty name
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(select_alpn(c.list), c.want) << c.list;
}

TEST_F(TlsContextTest, NegotiatesByAlpnWithServerPreference) {
  boost::asio::ssl::context ctx = context("leaf.crt", "leaf.key");
  struct Case {
    const char* name;
    std::string alpn;
    bool ok;
    std::string protocol;
  };
  const std::vector<Case> cases = {
      {"h2 and http/1.1", "\x08http/1.1\x02h2", true, "h2"},
      {"http/1.1 only", "\x08http/1.1", true, "http/1.1"},
      {"no ALPN list", "", true, ""},
      {"neither", "\x06spdy/3", false, ""},
  };
  for (const Case& c : cases) {
    Handshake h = handshake(ctx.native_handle(), c.alpn);
    EXPECT_EQ(h.ok, c.ok) << c.name;
    EXPECT_EQ(h.protocol, c.protocol) << c.name;
  }
  Handshake refused = handshake(ctx.native_handle(), "\x06spdy/3");
  EXPECT_EQ(ERR_GET_REASON(refused.error), SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL);
}

TEST_F(TlsContextTest, RefusesTlsBelow12) {
  boost::asio::ssl::context ctx = context("leaf.crt", "leaf.key");
  EXPECT_TRUE(handshake(ctx.native_handle(), "", TLS1_2_VERSION).ok);
  EXPECT_TRUE(handshake(ctx.native_handle(), "", TLS1_3_VERSION).ok);
  EXPECT_FALSE(handshake(ctx.native_handle(), "", TLS1_1_VERSION).ok);
  EXPECT_FALSE(handshake(ctx.native_handle(), "", TLS1_VERSION).ok);
}

TEST_F(TlsContextTest, DeclinesRenegotiation) {
  boost::asio::ssl::context ctx = context("leaf.crt", "leaf.key");
  SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_set_max_proto_version(client_ctx.get(), TLS1_2_VERSION);
  auto [client, server] = connected_in_memory(client_ctx.get(), ctx.native_handle());
  for (int round = 0; round < 20 && !(SSL_is_init_finished(client.get()) && SSL_is_init_finished(server.get()));
       ++round) {
    SSL_do_handshake(client.get());
    SSL_do_handshake(server.get());
  }
  ASSERT_TRUE(SSL_is_init_finished(client.get()) && SSL_is_init_finished(server.get()));
  ERR_clear_error();

  ASSERT_EQ(SSL_renegotiate(client.get()), 1);
  char byte;
  int c = 0;
  for (int round = 0; round < 20 && SSL_renegotiate_pending(client.get()); ++round) {
    c = SSL_do_handshake(client.get());
    if (c <= 0 && SSL_get_error(client.get(), c) != SSL_ERROR_WANT_READ) break;
    SSL_read(server.get(), &byte, 1);  // the server reads the new ClientHello
  }
  EXPECT_NE(c, 1) << "renegotiated";
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_NO_RENEGOTIATION);
  ERR_clear_error();
}

TEST_F(TlsContextTest, PresentsTheWholeChain) {
  boost::asio::ssl::context ctx = context("chain.crt", "leaf.key");
  Handshake h = handshake(ctx.native_handle(), "\x02h2");
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.chain_length, 2);
}

TEST_F(TlsContextTest, FailsForAKeyBelowTheSecurityLevel) {
  pki_->key("small.key", "-algorithm RSA -pkeyopt rsa_keygen_bits:512");
  pki_->cert("small.crt", "small.key");
  auto pair = load_key_pair(pki_->path("small.crt"), pki_->path("small.key"));
  ASSERT_TRUE(pair) << pair.error().message;
  auto ctx = make_server_context(*pair);
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().message, "tls: ee key too small");
}

// A validation server offers "acme-tls/1" alone (RFC 8737): it gets the challenge
// certificate of its server name, or unrecognized_name; everyone else the usual.
TEST_F(TlsContextTest, AnswersTlsAlpn01ForTheNamesBeingValidated) {
  pki_->openssl("req -x509 -key other.key -subj /CN=challenge -days 1 -out challenge.crt");
  auto challenge = load_key_pair(pki_->path("challenge.crt"), pki_->path("other.key"));
  ASSERT_TRUE(challenge) << challenge.error().message;
  AlpnChallenges challenges;
  challenges.set("a.example", std::move(challenge->chain.front()), std::move(challenge->key));
  auto leaf = load_key_pair(pki_->path("leaf.crt"), pki_->path("leaf.key"));
  auto with_leaf = make_server_context(*leaf, &challenges);
  auto waiting = make_challenge_context(challenges);
  ASSERT_TRUE(with_leaf && waiting);
  const std::string acme =
      "\x0a"
      "acme-tls/1";
  struct Case {
    const char* name;
    SSL_CTX* ctx;
    std::string alpn;
    const char* server_name;
    bool ok;
    std::string protocol, peer;
  };
  const std::vector<Case> cases = {
      {"validation", with_leaf->native_handle(), acme, "a.example", true, "acme-tls/1", "challenge"},
      {"validation, no certificate yet", waiting->native_handle(), acme, "a.example", true, "acme-tls/1", "challenge"},
      {"another name", with_leaf->native_handle(), acme, "b.example", false, "", ""},
      {"no server name", with_leaf->native_handle(), acme, nullptr, false, "", ""},
      {"acme-tls/1 among others", with_leaf->native_handle(), "\x02h2" + acme, "a.example", true, "h2", "localhost"},
      {"an ordinary client", with_leaf->native_handle(), "\x02h2", "a.example", true, "h2", "localhost"},
      {"an ordinary client, no certificate yet", waiting->native_handle(), "\x02h2", "a.example", false, "", ""},
  };
  for (const Case& c : cases) {
    Handshake h = handshake(c.ctx, c.alpn, 0, c.server_name);
    EXPECT_EQ(h.ok, c.ok) << c.name;
    EXPECT_EQ(h.protocol, c.protocol) << c.name;
    EXPECT_EQ(h.peer, c.peer) << c.name;
  }
  EXPECT_EQ(ERR_GET_REASON(handshake(with_leaf->native_handle(), acme, 0, "b.example").error),
            SSL_R_TLSV1_UNRECOGNIZED_NAME);
  challenges.clear();
  EXPECT_FALSE(handshake(with_leaf->native_handle(), acme, 0, "a.example").ok);
}

}  // namespace
}  // namespace http
