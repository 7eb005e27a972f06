// TLS connection: the first bytes, the handshake and the protocol choice of each TLS connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http/server/connection_set.h"
#include "lib/http/server/http1_connection.h"
#include "lib/http/server/server.h"
#include "lib/http/tls/certificate_store.h"

namespace http {

// What the first five bytes of a connection (a TLS record header) say about it.
enum class FirstRecord {
  tls,    // an alert or handshake record of a plausible version
  http,   // plain HTTP: "GET /", "HEAD ", "POST ", "PUT /" or "OPTIO"
  other,  // neither
};
FirstRecord classify_first_record(std::string_view header);

// The raw answer to plain HTTP on the TLS port.
inline constexpr std::string_view http_to_https_answer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// Serves one accepted connection with TLS under the store's context of the moment
// its first record arrives (none: the handshake fails): the handshake must end
// within the read timeout of acceptance; then HTTP/2 when ALPN chose "h2", else
// HTTP/1.1. Plain HTTP gets http_to_https_answer; any other handshake failure is
// logged as "http: TLS handshake error from <remote_addr>: <reason>", the reason
// being "EOF", a timeout text or OpenSSL's reason ("tls: no certificate yet" under a
// context that has none). A handshake that chose
// "acme-tls/1" (a TLS-ALPN-01 validation) ends the connection.
boost::asio::awaitable<void> serve_tls_connection(WorkerSocket socket, ConnectionEnv env, ConnectionTicket ticket,
                                                  std::string remote_addr,
                                                  std::shared_ptr<const CertificateStore> store);

}  // namespace http
