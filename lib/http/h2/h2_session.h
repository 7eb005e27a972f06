// H2Session: the server side of one HTTP/2 connection, hosted over libnghttp2 with no I/O of its own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/request.h"

struct nghttp2_session;

namespace http {

// The driver feeds the bytes it reads and sends what pending_output() holds. The
// session's SETTINGS (250 concurrent streams, 1 MiB frames, 1 MiB stream and
// connection windows, header lists up to 1 MiB + 320 bytes) are the first output.
// Each request, once its HEADERS and any DATA (discarded) are complete, is handed
// to the handler during the feed() that completed it, and its answer queued.
// Not thread-safe: one session belongs to one connection's worker.
class H2Session {
 public:
  // A session whose requests go to `handler` (which must outlive it), each with
  // `remote_addr` ("host:port") as its peer. `tls_version` (the wire number, 0x0303
  // for TLS 1.2) and `cipher_suite` (IANA number) are what the handshake chose:
  // below TLS 1.2 or with a suite that HTTP/2 forbids, the session answers the
  // preface with its SETTINGS and a GOAWAY INADEQUATE_SECURITY and serves nothing.
  // Fails only when libnghttp2 cannot set up a session.
  static base::Result<std::unique_ptr<H2Session>> create(Handler& handler, std::string remote_addr, int tls_version,
                                                         uint16_t cipher_suite);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Processes `bytes` from the peer and answers every request they complete.
  // Fails when the connection cannot go on (no client preface, a flood, ...); the
  // session is then finished().
  base::Result<void> feed(std::string_view bytes);

  // Bytes to send next, empty when nothing is ready; valid until the next
  // pending_output() or consume_output() (feed() and shutdown() leave them be, so
  // a write may be in flight while the driver feeds). The driver sends them and
  // reports how many it sent.
  std::string_view pending_output();
  void consume_output(size_t n);

  // Streams the peer has opened that are not closed yet. The idle timer runs
  // while this is zero.
  size_t open_streams() const noexcept { return streams_.size(); }

  // Graceful end: queues GOAWAY (NO_ERROR) naming the last stream accepted; open
  // streams are still answered, later ones are ignored. Also the answer to an idle
  // timeout. With `notice_first`, a GOAWAY naming the largest stream identifier and a
  // PING come first, and the final GOAWAY follows the PING's answer or the next call
  // without `notice_first`. Calls after the final GOAWAY do nothing.
  void shutdown(bool notice_first = false);

  // True once the session neither reads nor writes any more: a GOAWAY went out
  // (or came in) and no stream is open, or a fatal error. The driver closes the
  // connection 1 s after this turned true and the output was sent.
  bool finished() const noexcept;

 private:
  struct Stream;
  struct Callbacks;

  H2Session(Handler& handler, std::string remote_addr);
  // What libnghttp2's callbacks turn into.
  int on_begin_headers(int32_t stream_id);
  int on_header(int32_t stream_id, std::string_view name, std::string_view value);
  int on_frame_recv(uint8_t type, uint8_t flags, int32_t stream_id);
  int on_stream_close(int32_t stream_id);
  ssize_t read_body(Stream& stream, uint8_t* buf, size_t length, uint32_t* data_flags);

  void final_goaway();
  Stream* find(int32_t stream_id);
  void answer(Stream& stream);
  void submit_response(Stream& stream);

  Handler& handler_;
  std::string remote_addr_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<int32_t> complete_;  // streams whose request ended during this feed()
  std::string output_;
  size_t output_sent_ = 0;
  bool fatal_ = false;
  bool shutting_down_ = false;
  bool goaway_sent_ = false;  // the final GOAWAY
};

}  // namespace http
