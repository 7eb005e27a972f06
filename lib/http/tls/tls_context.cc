#include "lib/http/tls/tls_context.h"

#include <openssl/err.h>

#include "lib/http/tls/certificate_store.h"

namespace http {
namespace {

bool offers(std::string_view list, std::string_view name, std::string_view& found) {
  while (!list.empty()) {
    size_t length = static_cast<unsigned char>(list[0]);
    if (length == 0 || length > list.size() - 1) return false;
    if (list.substr(1, length) == name) {
      found = list.substr(1, length);
      return true;
    }
    list.remove_prefix(1 + length);
  }
  return false;
}

// Marks a handshake that TLS-ALPN-01 answers: its SSL holds a challenge certificate.
int challenge_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The host name of a server_name extension (RFC 6066, 3), or empty.
std::string_view server_name(const unsigned char* data, size_t length) {
  std::string_view ext(reinterpret_cast<const char*>(data), length);
  if (ext.size() < 5 || ext[2] != 0) return {};  // list length, then a host_name entry
  size_t name_length = static_cast<unsigned char>(ext[3]) << 8 | static_cast<unsigned char>(ext[4]);
  if (name_length > ext.size() - 5) return {};
  return ext.substr(5, name_length);
}

// A validation server offers "acme-tls/1" alone (RFC 8737, 3): such a handshake is
// answered with the challenge certificate of its server name, or refused.
int client_hello_callback(SSL* ssl, int* alert, void* arg) {
  const unsigned char* alpn = nullptr;
  size_t alpn_length = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &alpn, &alpn_length) != 1 ||
      alpn_length < 2)
    return SSL_CLIENT_HELLO_SUCCESS;
  const std::string_view list(reinterpret_cast<const char*>(alpn) + 2, alpn_length - 2);
  if (list.size() != 1 + alpn_acme_tls.size() || list.substr(1) != alpn_acme_tls) return SSL_CLIENT_HELLO_SUCCESS;
  const unsigned char* sni = nullptr;
  size_t sni_length = 0;
  std::string_view name;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &sni, &sni_length) == 1)
    name = server_name(sni, sni_length);
  if (name.empty() || !static_cast<const AlpnChallenges*>(arg)->install(ssl, name)) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  SSL_set_ex_data(ssl, challenge_index(), arg);
  return SSL_CLIENT_HELLO_SUCCESS;
}

int select_alpn_callback(SSL* ssl, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                         unsigned int in_length, void* arg) {
  if (arg && SSL_get_ex_data(ssl, challenge_index())) {
    *out = reinterpret_cast<const unsigned char*>(alpn_acme_tls.data());
    *out_length = static_cast<unsigned char>(alpn_acme_tls.size());
    return SSL_TLSEXT_ERR_OK;
  }
  auto chosen = select_alpn(std::string_view(reinterpret_cast<const char*>(in), in_length));
  if (!chosen) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = reinterpret_cast<const unsigned char*>(chosen->data());
  *out_length = static_cast<unsigned char>(chosen->size());
  return SSL_TLSEXT_ERR_OK;
}

base::Error openssl_error() {
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  ERR_clear_error();
  return base::make_error(std::errc::invalid_argument, std::string("tls: ") + (reason ? reason : "unusable key pair"));
}

}  // namespace

std::optional<std::string_view> select_alpn(std::string_view client_list) {
  std::string_view found;
  for (std::string_view name : {alpn_h2, alpn_http11})
    if (offers(client_list, name, found)) return found;
  return std::nullopt;
}

namespace {

base::Result<boost::asio::ssl::context> make_context(const KeyPair* pair, const AlpnChallenges* challenges) {
  // Built from a bare SSL_CTX: asio's own tls_server method would lower the
  // minimum protocol version to TLS 1.0.
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return openssl_error();
  boost::asio::ssl::context context(raw);
  SSL_CTX* ctx = context.native_handle();
  // The security level already refuses TLS 1.0 and 1.1, but only when no signature
  // algorithm is left, which reads "no suitable signature algorithm" and sends an
  // internal_error alert; an explicit floor answers protocol_version and says so.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return openssl_error();
  if (pair) {
    if (SSL_CTX_use_certificate(ctx, pair->chain.front().get()) != 1) return openssl_error();
    for (size_t i = 1; i < pair->chain.size(); ++i)
      if (SSL_CTX_add1_chain_cert(ctx, pair->chain[i].get()) != 1) return openssl_error();
    if (SSL_CTX_use_PrivateKey(ctx, pair->key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
      return openssl_error();
  }
  if (challenges) SSL_CTX_set_client_hello_cb(ctx, &client_hello_callback, const_cast<AlpnChallenges*>(challenges));
  SSL_CTX_set_alpn_select_cb(ctx, &select_alpn_callback, const_cast<AlpnChallenges*>(challenges));
  // A TLS 1.2 client could ask for a new handshake on an open connection as often as
  // it likes, each at the server's cost: declined with a no_renegotiation alert. OpenSSL
  // 3 declines it by default; the option keeps that whatever library it is built with.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // A connection that waits (a handshake in progress, an idle keep-alive) holds
  // no TLS record buffers: about 34 KiB less each.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return context;
}

}  // namespace

base::Result<boost::asio::ssl::context> make_server_context(const KeyPair& pair, const AlpnChallenges* challenges) {
  if (pair.chain.empty() || !pair.key) return base::make_error(std::errc::invalid_argument, "tls: empty key pair");
  return make_context(&pair, challenges);
}

base::Result<boost::asio::ssl::context> make_challenge_context(const AlpnChallenges& challenges) {
  return make_context(nullptr, &challenges);
}

std::string_view negotiated_alpn(const SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &data, &length);
  return data ? std::string_view(reinterpret_cast<const char*>(data), length) : std::string_view();
}

base::Result<std::shared_ptr<boost::asio::ssl::context>> load_server_context(const std::string& cert_path,
                                                                             const std::string& key_path) {
  auto pair = load_key_pair(cert_path, key_path);
  if (!pair) return pair.error();
  auto made = make_server_context(*pair);
  if (!made) return made.error();
  return std::make_shared<boost::asio::ssl::context>(std::move(*made));
}

}  // namespace http
