// H2 connection: the coroutines that carry one HTTP/2 session over a TLS stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "lib/http/h2/h2_session.h"
#include "lib/http/server/connection_set.h"
#include "lib/http/server/http1_connection.h"
#include "lib/http/server/tls_stream.h"

namespace http {

// Serves `session` over `stream`, whose handshake chose "h2", until the session is
// finished or the peer goes away. A reader feeds what arrives; a writer sends what
// the session has to send. Without open streams for the idle timeout (the read
// timeout when none is set) the session says GOAWAY; so does the instance's
// shutdown. The connection closes 1 s after a finished session's last bytes went
// out. Runs on the stream's worker.
boost::asio::awaitable<void> serve_h2(TlsStream stream, ConnectionEnv env, ConnectionTicket ticket,
                                      std::unique_ptr<H2Session> session);

}  // namespace http
