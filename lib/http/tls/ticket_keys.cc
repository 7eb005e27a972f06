#include "lib/http/tls/ticket_keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>

namespace http {
namespace {

TicketKeys::Key fresh_key() {
  TicketKeys::Key k;
  // RAND_bytes fails only without an entropy source, which TLS itself would need.
  RAND_bytes(k.name.data(), k.name.size());
  RAND_bytes(k.aes.data(), k.aes.size());
  RAND_bytes(k.hmac.data(), k.hmac.size());
  return k;
}

int keys_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool set_mac_key(EVP_MAC_CTX* mac, TicketKeys::Key& key) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.hmac.data(), key.hmac.size()),
                         OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  return EVP_MAC_CTX_set_params(mac, params) == 1;
}

// OpenSSL's ticket callback (SSL_CTX_set_tlsext_ticket_key_evp_cb): 1 sealed or opened,
// 2 opened with the previous key (OpenSSL then issues a fresh ticket), 0 unknown key
// (a full handshake), -1 failure.
int ticket_callback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                    int seal) {
  auto* keys = static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keys_index()));
  if (!keys) return -1;
  TicketKeys::Key key;
  if (seal) {
    key = keys->sealing();
    std::memcpy(name, key.name.data(), key.name.size());
    if (RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1 ||
        EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv) != 1 || !set_mac_key(mac, key))
      return -1;
    return 1;
  }
  const TicketKeys::Found found = keys->opening(name, key);
  if (found == TicketKeys::Found::none) return 0;
  if (!set_mac_key(mac, key) || EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv) != 1)
    return -1;
  return found == TicketKeys::Found::current ? 1 : 2;
}

}  // namespace

TicketKeys::TicketKeys(std::chrono::seconds rotation, Now now)
    : rotation_(rotation),
      now_(now ? std::move(now) : Now([] { return static_cast<std::int64_t>(std::time(nullptr)); })),
      current_(fresh_key()),
      made_(now_()) {}

void TicketKeys::install(SSL_CTX* ctx) {
  SSL_CTX_set_ex_data(ctx, keys_index(), this);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, &ticket_callback);
}

void TicketKeys::rotate_if_due() {
  if (now_() - made_ < rotation_.count()) return;
  previous_ = current_;
  has_previous_ = true;
  current_ = fresh_key();
  made_ = now_();
}

TicketKeys::Key TicketKeys::sealing() {
  std::lock_guard lock(mutex_);
  rotate_if_due();
  return current_;
}

TicketKeys::Found TicketKeys::opening(const unsigned char* name, Key& key) {
  std::lock_guard lock(mutex_);
  rotate_if_due();
  if (std::memcmp(name, current_.name.data(), current_.name.size()) == 0) {
    key = current_;
    return Found::current;
  }
  if (has_previous_ && std::memcmp(name, previous_.name.data(), previous_.name.size()) == 0) {
    key = previous_;
    return Found::previous;
  }
  return Found::none;
}

}  // namespace http
