#include "lib/http/tls/tls_context.h"

#include <openssl/err.h>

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

int select_alpn_callback(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                         unsigned int in_length, void*) {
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

base::Result<boost::asio::ssl::context> make_server_context(const KeyPair& pair) {
  // Built from a bare SSL_CTX: asio's own tls_server method would lower the
  // minimum protocol version to TLS 1.0.
  if (pair.chain.empty() || !pair.key) return base::make_error(std::errc::invalid_argument, "tls: empty key pair");
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return openssl_error();
  boost::asio::ssl::context context(raw);
  SSL_CTX* ctx = context.native_handle();
  // The security level already refuses TLS 1.0 and 1.1, but only when no signature
  // algorithm is left, which reads "no suitable signature algorithm" and sends an
  // internal_error alert; an explicit floor answers protocol_version and says so.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return openssl_error();
  if (SSL_CTX_use_certificate(ctx, pair.chain.front().get()) != 1) return openssl_error();
  for (size_t i = 1; i < pair.chain.size(); ++i)
    if (SSL_CTX_add1_chain_cert(ctx, pair.chain[i].get()) != 1) return openssl_error();
  if (SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) return openssl_error();
  SSL_CTX_set_alpn_select_cb(ctx, &select_alpn_callback, nullptr);
  // A TLS 1.2 client could ask for a new handshake on an open connection as often as
  // it likes, each at the server's cost: declined with a no_renegotiation alert. OpenSSL
  // 3 declines it by default; the option keeps that whatever library it is built with.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // A connection that waits (a handshake in progress, an idle keep-alive) holds
  // no TLS record buffers: about 34 KiB less each.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return context;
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
