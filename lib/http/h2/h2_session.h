// H2Session: the server side of one HTTP/2 connection, hosted over libnghttp2 with no I/O of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/h2/closed_streams.h"
#include "lib/http/h2/frame_cursor.h"
#include "lib/http/h2/reset_budget.h"
#include "lib/http/h2/session_memory.h"
#include "lib/http/h2/session_output.h"
#include "lib/http/request.h"

struct nghttp2_session;

namespace http {

// The driver feeds the bytes it reads and sends what pending_output() holds. The
// session's SETTINGS (250 concurrent streams, 1 MiB frames, 1 MiB stream and
// connection windows, header lists up to 1 MiB + 320 bytes) are the first output.
// Each request, once its HEADERS and any DATA (discarded) are complete, is handed
// to the handler during the feed() that completed it, as soon as its last frame
// has been read, and its answer queued.
//
// What one peer can make the session hold or do is bounded:
// - a header list beyond the advertised size is not decoded further: its stream
//   is reset with ENHANCE_YOUR_CALM; one that grows past 16 KiB plus 16 times the
//   bytes of its block (a compressed header bomb) also ends the session with
//   GOAWAY ENHANCE_YOUR_CALM, so a bomb costs about what its bytes cost;
// - request headers being read and response bytes not yet sent count against a
//   budget of buffered_budget bytes; beyond it new streams are refused
//   (REFUSED_STREAM), and a peer that goes on opening streams gets GOAWAY
//   ENHANCE_YOUR_CALM. A request is freed once it is answered, a response body
//   once it has been handed to the output;
// - frames that move no request forward (PING, SETTINGS, PRIORITY, WINDOW_UPDATE,
//   RST_STREAM, empty DATA, unknown types, ...) beyond max_idle_frames in a row
//   end the session with GOAWAY ENHANCE_YOUR_CALM;
// - so do the peer's RST_STREAM frames beyond 1000 at once and 33 a second (rapid
//   reset, libnghttp2's figures), and streams the peer opens after the last one
//   a GOAWAY names are refused, never served;
// - DATA or HEADERS on one of the last streams closed is answered as RFC 9113
//   section 5.1 asks: after the peer's RST_STREAM with RST_STREAM STREAM_CLOSED,
//   after the peer's END_STREAM with GOAWAY STREAM_CLOSED, after our own
//   RST_STREAM (or on a stream closed long ago) not at all;
// - any other failure of the peer's bytes ends it with a GOAWAY of its own code.
// Not thread-safe: one session belongs to one connection's worker.
class H2Session {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t buffered_budget = 4 << 20;
  // Streams refused while over the budget before the session is ended.
  static constexpr unsigned max_refused_streams = 32;
  static constexpr unsigned max_idle_frames = 1000;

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
  // Fails when the connection cannot go on (no client preface, a flood, ...); a
  // GOAWAY naming the cause is then queued, and the session reads nothing more.
  base::Result<void> feed(std::string_view bytes);

  // Bytes to send next, empty when nothing is ready; valid until the next
  // pending_output() or consume_output() of any session of the thread (feed() and
  // shutdown() leave them be). The driver sends them and reports how many it sent;
  // what it could not send yet is asked for again (see SessionOutput: the bytes
  // of a session whose peer's socket is full move into memory of its own when
  // another session of the thread makes output).
  std::string_view pending_output();
  void consume_output(size_t n);

  // The end of the connection: every answered stream whose response did not go out
  // in full is reported to the handler's written() with `failure` (as HTTP/1 reports
  // a broken write, "write tcp LOCAL->PEER: write: broken pipe"). A stream's report
  // otherwise comes when it closes: once its last frame has been sent (consumed),
  // or at a RST_STREAM with "http2: stream 5 reset by peer: CANCEL"; each with the
  // DATA bytes sent. The destructor calls end("http2: connection closed").
  void end(std::string_view failure);

  // Called when the session has output to send that no feed() made: a request the
  // handler deferred (Handler::defer) has been answered, with whether unsent data
  // waited before it (has_unsent_data()). The driver wakes its writer.
  void set_output_ready(std::function<void(bool was_waiting)> ready) { output_ready_ = std::move(ready); }

  // Streams the peer has opened that are not closed yet. The idle timer runs
  // while this is zero.
  size_t open_streams() const noexcept { return streams_.size(); }

  // Bytes held for the peer: request headers being read plus response bytes not
  // yet handed to the output (see buffered_budget).
  size_t buffered_bytes() const noexcept { return buffered_; }
  // What the session holds for the peer in all: buffered_bytes() and the bytes of
  // output its socket did not take that the session keeps in memory of its own.
  size_t held_bytes() const noexcept { return buffered_ + output_.held(); }
  // True while response bytes wait to be sent, in the output or held back by the
  // peer's flow-control window: the connection's write deadline runs.
  bool has_unsent_data() const noexcept;
  // Bytes of DATA frames made so far. It grows only while answers' bodies leave;
  // control frames (a PING's answer, SETTINGS) do not count, nor do HEADERS, which
  // the peer's window never holds back (a peer that keeps it shut and asks again
  // now and then would hold its connection): the driver's write progress.
  uint64_t response_bytes_made() const noexcept { return response_made_; }

  // Gives back to the system the pages of libnghttp2's frame buffer and table of
  // streams, when no stream is open and no output waits (otherwise does nothing);
  // they take room again as the next frames come and go. For a connection that has
  // been idle a while: costs a system call or two.
  void release_idle_memory() noexcept;

  // Resets (CANCEL) every stream opened before `opened_before` whose request is
  // not complete yet; returns how many. The read deadline of single streams.
  size_t reset_incomplete_requests(Clock::time_point opened_before);

  // Graceful end: queues GOAWAY (NO_ERROR) naming the last stream accepted; open
  // streams are still answered, later ones are ignored. Also the answer to an idle
  // timeout. With `notice_first`, a GOAWAY naming the largest stream identifier and a
  // PING come first, and the final GOAWAY follows the PING's answer or the next call
  // without `notice_first`. Calls after the final GOAWAY do nothing.
  void shutdown(bool notice_first = false);

  // Why the session ended with GOAWAY ENHANCE_YOUR_CALM ("stream resets beyond ..."),
  // or empty: the driver logs it once with the peer.
  std::string_view limit_exceeded() const noexcept { return calm_reason_; }
  // Ends the session as its own limits do, for a limit its driver keeps: GOAWAY
  // ENHANCE_YOUR_CALM, with `reason` (a literal) in limit_exceeded().
  void exceed_limit(const char* reason) { calm(reason); }
  const std::string& remote_addr() const noexcept { return remote_addr_; }

  // True once a GOAWAY has been queued (shutdown(), a failure, or the peer's).
  bool going_away() const noexcept { return going_away_; }

  // True once the session neither reads nor writes any more: a GOAWAY went out
  // (or came in) and no stream is open; or a failure's GOAWAY and everything
  // before it went out (what the peer's window holds back is dropped); or a
  // fatal error. The driver closes the
  // connection 1 s after this turned true and the output was sent.
  bool finished() const noexcept;

 private:
  struct Stream;
  struct Callbacks;

  H2Session(Handler& handler, std::string remote_addr);
  // What libnghttp2's callbacks turn into.
  int on_begin_frame(uint8_t type, size_t length);
  void on_stream_frame(int32_t stream_id);
  void on_reset_sent(int32_t stream_id);
  int on_begin_headers(int32_t stream_id);
  int on_header(int32_t stream_id, std::string_view name, std::string_view value);
  int on_frame_recv(uint8_t type, uint8_t flags, int32_t stream_id, size_t payload);
  int on_stream_close(int32_t stream_id, uint32_t error_code);
  void on_response_frame_sent(int32_t stream_id, uint8_t flags, size_t data_bytes);
  void report_sent();
  void report(Stream& stream, std::string_view failure);
  static std::string reset_text(int32_t stream_id, uint32_t code, bool by_peer);
  ssize_t read_body(Stream& stream, uint8_t* buf, size_t length, uint32_t* data_flags);

  void final_goaway();
  Stream* find(int32_t stream_id);
  // Sets what `stream` counts in buffered_: the bytes of its request and those of its
  // response not handed to the output yet (which unsent_response_ adds up).
  void hold(Stream& stream, size_t request, size_t response);
  void answer(Stream& stream);
  // Serves the request of `stream`, complete and not deferred, and submits its response.
  void respond(Stream& stream);
  // The Resume of a request the handler deferred: answers its stream if it is still
  // open and the session has not ended.
  void resumed(int32_t stream_id, HostName name);
  void submit_response(Stream& stream, bool with_body);
  void reset(int32_t stream_id, uint32_t code);
  // Queues GOAWAY `code` and reads nothing more.
  void fail(uint32_t code);
  // fail() with ENHANCE_YOUR_CALM: the peer went beyond a limit, `reason` (a literal).
  void calm(const char* reason);

  Handler& handler_;
  const bool may_defer_;  // the handler's defer() may hold a request
  std::function<void(bool)> output_ready_;
  // What a deferred request's Resume holds the session by: it may come after the
  // session has gone. Made at the first deferral.
  std::shared_ptr<H2Session*> self_;
  bool ended_ = false;  // end() has run: deferred requests are not answered
  std::string remote_addr_;
  std::optional<netaddr::Address> peer_;  // remote_addr_ parsed once for every stream
  SessionMemory memory_;                  // outlives session_, which the destructor deletes
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  Stream* found_ = nullptr;  // the stream find() found last
  // Closed streams whose last frame is still in the output, in the order they closed.
  std::vector<std::unique_ptr<Stream>> closing_;
  uint64_t output_total_ = 0;  // bytes ever put in the output
  uint64_t output_sent_ = 0;   // of them, the bytes the driver sent
  bool sending_ = false;       // libnghttp2 is making output
  uint64_t response_made_ = 0;
  SessionOutput output_;
  ClosedStreams closed_;
  FrameCursor cursor_{1u << 0x0 | 1u << 0x1};  // stops at DATA and HEADERS
  size_t buffered_ = 0;
  size_t unsent_response_ = 0;  // the response part of buffered_
  ResetBudget resets_;
  const char* calm_reason_ = "";
  int32_t goaway_last_ = 0;   // the last stream the final GOAWAY names
  unsigned refused_ = 0;      // streams refused since the budget was last half free
  unsigned idle_frames_ = 0;  // frames since the last one that moved a request forward
  size_t block_bytes_ = 0;    // bytes of the header block being read (blocks never interleave)
  size_t block_fields_ = 0;   // the size of the fields decoded from it
  bool failed_ = false;       // the peer's bytes ended the session; nothing more is read
  bool fatal_ = false;        // libnghttp2 itself failed; nothing more is read or written
  bool going_away_ = false;   // a GOAWAY has been queued, a notice or the final one
  bool shutting_down_ = false;
  bool goaway_sent_ = false;     // the final GOAWAY has been queued
  bool goaway_written_ = false;  // a failure's GOAWAY has gone out
};

}  // namespace http
