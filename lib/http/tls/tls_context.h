// Server TLS context: OpenSSL's defaults, the listener's key pair, and ALPN "h2" then "http/1.1".
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/tls/key_pair.h"

namespace http {

inline constexpr std::string_view alpn_h2 = "h2";
inline constexpr std::string_view alpn_http11 = "http/1.1";

// The protocol the server chooses from a client's ALPN list (wire format: each
// name preceded by its length byte): "h2" when offered, else "http/1.1" when
// offered, else nullopt, which fails the handshake with no_application_protocol.
// The view points into `client_list`; a malformed list yields nullopt.
std::optional<std::string_view> select_alpn(std::string_view client_list);

// A server context with OpenSSL's default protocol versions, ciphers and security
// level (TLS 1.2 and 1.3 only), `pair` as chain and key, and select_alpn() as the
// ALPN rule; a client without an ALPN list gets no protocol, meaning HTTP/1.1.
// Record buffers are released while a connection has nothing buffered.
// Fails with "tls: <OpenSSL's reason>" when OpenSSL refuses the pair (for example
// a key too small for the security level).
// With `challenges` (which outlives the context), a handshake offering "acme-tls/1"
// alone is answered as TLS-ALPN-01 asks: with the challenge certificate of its server
// name and that protocol, or refused with unrecognized_name.
class AlpnChallenges;
base::Result<boost::asio::ssl::context> make_server_context(const KeyPair& pair,
                                                            const AlpnChallenges* challenges = nullptr);

// A context with no certificate of its own, for a listener that waits for its first
// one: it answers the TLS-ALPN-01 handshakes of `challenges` and fails every other.
base::Result<boost::asio::ssl::context> make_challenge_context(const AlpnChallenges& challenges);

// Reads the key pair (load_key_pair) and makes the server context of it: what a TLS
// listener serves with. Fails with load_key_pair()'s or make_server_context()'s error.
base::Result<std::shared_ptr<boost::asio::ssl::context>> load_server_context(const std::string& cert_path,
                                                                             const std::string& key_path);

// The protocol that ALPN chose on a finished handshake; empty when none.
std::string_view negotiated_alpn(const SSL* ssl);

}  // namespace http
