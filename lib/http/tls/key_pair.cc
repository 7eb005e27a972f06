#include "lib/http/tls/key_pair.h"

#include <fcntl.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/errno_text.h"
#include "lib/http/tls/pem.h"

namespace http {
namespace {

base::Error key_pair_error(std::string message) {
  return base::make_error(std::errc::invalid_argument, std::move(message));
}

base::Error system_error(std::string_view op, const std::string& path, int err) {
  return base::Error{std::error_code(err, std::generic_category()),
                     std::string(op) + " " + path + ": " + base::errno_text(err)};
}

base::Result<std::string> read_file(const std::string& path) {
  struct File {
    int fd;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return system_error("open", path, errno);
  std::string data;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error("read", path, errno);
    if (n == 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

// "[A B]": the block types in order, as the failure texts list them.
std::string type_list(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) out += (i ? " " : "") + types[i];
  return out + "]";
}

base::Result<std::vector<std::string>> certificate_blocks(std::string_view pem) {
  std::vector<std::string> ders, skipped;
  while (auto block = next_pem_block(pem)) {
    if (block->type == "CERTIFICATE")
      ders.push_back(std::move(block->bytes));
    else
      skipped.push_back(std::move(block->type));
  }
  if (!ders.empty()) return ders;
  if (skipped.empty()) return key_pair_error("tls: failed to find any PEM data in certificate input");
  if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY"))
    return key_pair_error(
        "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
        "have been switched");
  return key_pair_error(
      "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the following "
      "types: " +
      type_list(skipped));
}

base::Result<std::string> key_block(std::string_view pem) {
  std::vector<std::string> skipped;
  while (auto block = next_pem_block(pem)) {
    if (block->type == "PRIVATE KEY" || block->type.ends_with(" PRIVATE KEY")) return std::move(block->bytes);
    skipped.push_back(std::move(block->type));
  }
  if (skipped.empty()) return key_pair_error("tls: failed to find any PEM data in key input");
  if (skipped.size() == 1 && skipped[0] == "CERTIFICATE")
    return key_pair_error("tls: found a certificate rather than a key in the PEM for the private key");
  return key_pair_error(
      "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of "
      "the following types: " +
      type_list(skipped));
}

base::Result<X509Ptr> parse_certificate(std::string_view der) {
  ERR_clear_error();
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return cert;
  std::string message = "x509: malformed certificate";
  if (const char* reason = ERR_reason_error_string(ERR_peek_error())) message += std::string(": ") + reason;
  ERR_clear_error();
  return key_pair_error(std::move(message));
}

// One DER private-key structure ("type-specific" or "PrivateKeyInfo"), which must
// span all of `der`; nullptr when it does not decode.
EvpPkeyPtr decode_key(std::string_view der, const char* structure, const char* key_type) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, key_type, EVP_PKEY_KEYPAIR, nullptr, nullptr),
      &OSSL_DECODER_CTX_free);
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  bool decoded = ctx && OSSL_DECODER_from_data(ctx.get(), &p, &left) == 1;
  EvpPkeyPtr key(raw);
  ERR_clear_error();
  if (!decoded || left != 0) return nullptr;
  return key;
}

bool supported_type(const EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  return id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519;
}

base::Result<EvpPkeyPtr> parse_private_key(std::string_view der) {
  if (EvpPkeyPtr key = decode_key(der, "type-specific", "RSA")) return key;
  if (EvpPkeyPtr key = decode_key(der, "PrivateKeyInfo", nullptr)) {
    if (!supported_type(key.get())) return key_pair_error("tls: found unknown private key type in PKCS#8 wrapping");
    return key;
  }
  if (EvpPkeyPtr key = decode_key(der, "type-specific", "EC")) return key;
  return key_pair_error("tls: failed to parse private key");
}

base::Result<void> check_match(X509* cert, EVP_PKEY* key) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  ERR_clear_error();
  if (!pub || !supported_type(pub)) return key_pair_error("tls: unknown public key algorithm");
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_get_base_id(key))
    return key_pair_error("tls: private key type does not match public key type");
  if (EVP_PKEY_eq(pub, key) != 1) return key_pair_error("tls: private key does not match public key");
  return {};
}

}  // namespace

base::Result<KeyPair> parse_key_pair(std::string_view cert_pem, std::string_view key_pem) {
  auto ders = certificate_blocks(cert_pem);
  if (!ders) return ders.error();
  auto key_der = key_block(key_pem);
  if (!key_der) return key_der.error();

  // The server's own certificate is checked against the key before the rest of
  // the chain is looked at, so a bad key is reported ahead of a bad intermediate.
  KeyPair pair;
  for (const std::string& der : *ders) {
    auto cert = parse_certificate(der);
    if (!cert) return cert.error();
    pair.chain.push_back(std::move(*cert));
    if (pair.chain.size() > 1) continue;
    auto key = parse_private_key(*key_der);
    if (!key) return key.error();
    pair.key = std::move(*key);
    if (auto matched = check_match(pair.chain.front().get(), pair.key.get()); !matched) return matched.error();
  }
  return pair;
}

base::Result<KeyPair> load_key_pair(const std::string& cert_path, const std::string& key_path) {
  auto cert_pem = read_file(cert_path);
  if (!cert_pem) return cert_pem.error();
  auto key_pem = read_file(key_path);
  if (!key_pem) return key_pem.error();
  return parse_key_pair(*cert_pem, *key_pem);
}

}  // namespace http
