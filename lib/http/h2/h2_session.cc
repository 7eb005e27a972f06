#include "lib/http/h2/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>
#include <span>

#include "lib/http/client_address.h"
#include "lib/http/h2/cipher_block_list.h"
#include "lib/http/h2/request_target.h"
#include "lib/http/h2/session_memory.h"
#include "lib/http/http_date.h"

namespace http {
namespace {

constexpr uint32_t max_concurrent_streams = 250;
constexpr uint32_t max_frame_size = 1 << 20;
constexpr uint32_t initial_window_size = 1 << 20;
constexpr uint32_t max_header_list_size = (1 << 20) + 320;
// Clients (libnghttp2's among them) split header blocks into 16 KiB frames
// whatever frame size we allow: the advertised header list size takes up to 65
// of them, and the library's default of 8 CONTINUATION frames would refuse lists
// far below it.
constexpr size_t max_continuations = 128;
// The table of response fields the encoder keeps (RFC 7541 section 4.2): room for
// the content types and the current Date. The peer's 4 KiB would fill on every busy
// connection with one Date a second, and each entry takes about 230 bytes of
// memory (a minute of load: 14 KiB a connection).
constexpr size_t response_field_table = 512;
// Frame types above those of RFC 9113 (ALTSVC, ORIGIN and the rest), which the
// session reads as unknown.
constexpr unsigned first_extension_type = 0x0a;
// Output is gathered in batches of about this size before the driver writes.
constexpr size_t output_batch = 64 * 1024;

// RFC 9113 section 6.5.2: a field counts its name, its value and 32 bytes.
constexpr size_t field_overhead = 32;

// How large a header list may grow from a header block of `block_bytes`. A client
// can index at most the 4 KiB of its dynamic table and references each entry about
// once, so an honest list stays below 4 KiB plus twice its bytes (Huffman coding
// saves a third at best); a bomb repeats one reference thousands of times.
constexpr size_t max_expansion(size_t block_bytes) { return 16 * 1024 + 16 * block_bytes; }

// Fields that are specific to an HTTP/1 connection and never go out on HTTP/2
// (RFC 9113 section 8.2.2), and the ones the session writes itself.
bool dropped_response_header(std::string_view lower_name) {
  for (std::string_view name :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "content-length"})
    if (lower_name == name) return true;
  return false;
}

// RFC 9113 section 8.2.3: cookie crumbs are joined with "; " for HTTP/1-style use.
void join_cookies(HeaderMap& headers) {
  const std::vector<std::string>* crumbs = headers.find("Cookie");
  if (!crumbs || crumbs->size() < 2) return;
  std::string joined;
  for (const std::string& crumb : *crumbs) joined += (joined.empty() ? "" : "; ") + crumb;
  headers.set("Cookie", {std::move(joined)});
}

base::Error nghttp2_failure(std::string_view what, int code) {
  return base::make_error(std::errc::protocol_error, std::string(what) + ": " + nghttp2_strerror(code));
}

}  // namespace

struct H2Session::Stream {
  int32_t id = 0;
  Clock::time_point opened;
  Request request;
  Response response;
  std::string authority, host_field;
  size_t header_bytes = 0;     // the header list so far, trailers included
  size_t held_request = 0;     // what the stream counts in buffered_: its request,
  size_t held_response = 0;    // and response bytes not handed to the output yet
  bool headers_done = false;   // later fields are trailers, which are dropped
  bool complete = false;       // the request has ended
  bool answered = false;       // a response has been submitted
  bool dead = false;           // reset by the session; nothing more is done for it
  bool peer_reset = false;     // the peer's RST_STREAM closed it
  bool reset_sent = false;     // a RST_STREAM of ours (or libnghttp2's) went out for it
  bool response_sent = false;  // the frame that ends the response has been made
  bool reported = false;       // the handler has been told how the write went
  bool deferred = false;       // the handler holds the request (Handler::defer)
  size_t body_sent = 0;        // body bytes handed to libnghttp2
  uint64_t data_sent = 0;      // payload bytes of the DATA frames made
  uint64_t output_mark = 0;    // once closed: the output position after its last frame
};

// libnghttp2's callbacks: one-line trampolines into the session.
struct H2Session::Callbacks {
  static H2Session& self(void* user_data) { return *static_cast<H2Session*>(user_data); }

  static int begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
    return self(user_data).on_begin_frame(hd->type, hd->length);
  }
  static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST
               ? self(user_data).on_begin_headers(frame->hd.stream_id)
               : 0;
  }
  static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                    const uint8_t* value, size_t value_length, uint8_t, void* user_data) {
    return self(user_data).on_header(frame->hd.stream_id,
                                     std::string_view(reinterpret_cast<const char*>(name), name_length),
                                     std::string_view(reinterpret_cast<const char*>(value), value_length));
  }
  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    size_t payload = frame->hd.type == NGHTTP2_DATA ? frame->hd.length - frame->data.padlen : frame->hd.length;
    return self(user_data).on_frame_recv(frame->hd.type, frame->hd.flags, frame->hd.stream_id, payload);
  }
  static int frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR)
      self(user_data).goaway_written_ = true;
    if (frame->hd.type == NGHTTP2_RST_STREAM) self(user_data).on_reset_sent(frame->hd.stream_id);
    if (frame->hd.type == NGHTTP2_DATA) self(user_data).response_made_ += frame->hd.length;
    if (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)
      self(user_data).on_response_frame_sent(
          frame->hd.stream_id, frame->hd.flags,
          frame->hd.type == NGHTTP2_DATA ? frame->hd.length - frame->data.padlen : 0);
    return 0;
  }
  // Frames of unknown types are read only to be counted by begin_frame.
  static int extension_chunk(nghttp2_session*, const nghttp2_frame_hd*, const uint8_t*, size_t, void*) { return 0; }
  static int unpack_extension(nghttp2_session*, void**, const nghttp2_frame_hd*, void*) { return NGHTTP2_ERR_CANCEL; }
  static int stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
    return self(user_data).on_stream_close(stream_id, error_code);
  }
  static ssize_t read(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                      nghttp2_data_source* source, void* user_data) {
    return self(user_data).read_body(*static_cast<Stream*>(source->ptr), buf, length, data_flags);
  }
};

H2Session::H2Session(Handler& handler, std::string remote_addr)
    : handler_(handler),
      may_defer_(handler.may_defer()),
      remote_addr_(std::move(remote_addr)),
      peer_(peer_address(remote_addr_)) {}

H2Session::~H2Session() {
  end("http2: connection closed");
  nghttp2_session_del(session_);
}

base::Result<std::unique_ptr<H2Session>> H2Session::create(Handler& handler, std::string remote_addr, int tls_version,
                                                           uint16_t cipher_suite) {
  std::unique_ptr<H2Session> self(new H2Session(handler, std::move(remote_addr)));
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&raw_callbacks); rv != 0) return nghttp2_failure("h2 callbacks", rv);
  std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)> callbacks(
      raw_callbacks, &nghttp2_session_callbacks_del);
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks.get(), &Callbacks::begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &Callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &Callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), &Callbacks::frame_send);
  nghttp2_session_callbacks_set_on_extension_chunk_recv_callback(callbacks.get(), &Callbacks::extension_chunk);
  nghttp2_session_callbacks_set_unpack_extension_callback(callbacks.get(), &Callbacks::unpack_extension);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &Callbacks::stream_close);
  nghttp2_option* raw_option = nullptr;
  if (int rv = nghttp2_option_new(&raw_option); rv != 0) return nghttp2_failure("h2 options", rv);
  std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)> option(raw_option, &nghttp2_option_del);
  nghttp2_option_set_max_continuations(option.get(), max_continuations);
  // The session follows no priority tree, so a closed stream is forgotten at once:
  // the library would otherwise keep up to 250 of them (their count of streams in
  // flight) for every connection that has been busy.
  nghttp2_option_set_no_closed_streams(option.get(), 1);
  // The session limits resets itself (ResetBudget): libnghttp2's own limit queues a
  // GOAWAY INTERNAL_ERROR and goes on serving the streams read with it.
  nghttp2_option_set_stream_reset_rate_limit(option.get(), UINT64_MAX / 2, 0);
  nghttp2_option_set_max_deflate_dynamic_table_size(option.get(), response_field_table);
  for (unsigned type = first_extension_type; type <= 0xff; ++type)
    nghttp2_option_set_user_recv_extension_type(option.get(), static_cast<uint8_t>(type));
  if (int rv =
          nghttp2_session_server_new3(&self->session_, callbacks.get(), self.get(), option.get(), self->memory_.get());
      rv != 0)
    return nghttp2_failure("h2 session", rv);
  self->memory_.created();

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, max_frame_size},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, max_header_list_size},
  };
  if (int rv = nghttp2_submit_settings(self->session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)); rv != 0)
    return nghttp2_failure("h2 settings", rv);
  if (int rv = nghttp2_session_set_local_window_size(self->session_, NGHTTP2_FLAG_NONE, 0, initial_window_size);
      rv != 0)
    return nghttp2_failure("h2 window", rv);
  if (!h2_security_adequate(tls_version, cipher_suite)) {
    self->shutting_down_ = self->goaway_sent_ = self->going_away_ = true;
    if (int rv = nghttp2_session_terminate_session(self->session_, NGHTTP2_INADEQUATE_SECURITY); rv != 0)
      return nghttp2_failure("h2 goaway", rv);
  }
  return self;
}

base::Result<void> H2Session::feed(std::string_view bytes) {
  if (fatal_ || failed_) return base::make_error(std::errc::protocol_error, "h2: session is finished");
  // The input goes to libnghttp2 in pieces that end at a DATA or HEADERS frame's
  // header, which on_stream_frame looks at; after a failure the rest is skipped.
  while (!bytes.empty() && !failed_) {
    std::optional<FrameCursor::Header> header;
    size_t n = cursor_.next(bytes, header);
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), n);
    if (rv < 0) {
      // libnghttp2 answers the protocol errors it finds in frames with a GOAWAY of
      // its own; these failures stop it before that, so the GOAWAY is ours.
      if (rv == NGHTTP2_ERR_FLOODED)
        calm("answers the peer does not read (PING or SETTINGS acknowledgements)");
      else if (rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS)
        calm("a header block in more than 128 CONTINUATION frames");
      else
        fail(rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC ? uint32_t{NGHTTP2_PROTOCOL_ERROR} : uint32_t{NGHTTP2_INTERNAL_ERROR});
      return nghttp2_failure("h2", static_cast<int>(rv));
    }
    bytes.remove_prefix(n);
    if (header && !failed_) on_stream_frame(header->stream_id);
  }
  if (failed_) return base::make_error(std::errc::protocol_error, "h2: the peer exceeded a limit");
  return {};
}

std::string_view H2Session::pending_output() {
  while (!fatal_ && output_.size() < output_batch) {
    const uint8_t* data = nullptr;
    sending_ = true;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    sending_ = false;
    if (n < 0) fatal_ = true;
    if (n <= 0) break;
    output_.append(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)));
    output_total_ += static_cast<uint64_t>(n);
    // Streams that closed as these bytes were made wait until the driver sent them.
    for (const auto& stream : closing_)
      if (stream->output_mark == 0) stream->output_mark = output_total_;
  }
  report_sent();
  return output_.pending();
}

void H2Session::consume_output(size_t n) {
  n = std::min(n, output_.size());
  output_.consume(n);
  output_sent_ += n;
  report_sent();
}

// The lines of streams whose last frame has gone out to the driver's socket.
void H2Session::report_sent() {
  auto sent = [this](const std::unique_ptr<Stream>& stream) {
    if (stream->output_mark == 0 || stream->output_mark > output_sent_) return false;
    report(*stream, {});
    return true;
  };
  closing_.erase(std::remove_if(closing_.begin(), closing_.end(), sent), closing_.end());
}

// What the handler hears of a response: the DATA bytes that went out, and with a
// failure the bytes still waiting in the output are taken as not sent (whichever
// stream they belong to: the figure never counts more than was sent).
void H2Session::report(Stream& stream, std::string_view failure) {
  if (!stream.answered || stream.reported) return;
  stream.reported = true;
  uint64_t sent = stream.data_sent;
  if (!failure.empty()) sent -= std::min<uint64_t>(sent, output_total_ - output_sent_);
  try {
    handler_.written(stream.request, stream.response, WriteResult{sent, failure});
  } catch (...) {
    // Nothing may unwind through libnghttp2; the line is lost, the session goes on.
  }
  stream.request = Request{};
  stream.response = Response{};
}

void H2Session::end(std::string_view failure) {
  ended_ = true;
  for (const auto& stream : closing_) report(*stream, failure);
  closing_.clear();
  for (const auto& [id, stream] : streams_) report(*stream, failure);
}

void H2Session::shutdown(bool notice_first) {
  if (goaway_sent_ || fatal_) return;
  going_away_ = true;
  if (notice_first && !shutting_down_) {
    shutting_down_ = true;
    // RFC 9113 section 6.8: a first GOAWAY naming the largest stream identifier tells
    // the peer to open no more streams while those already on their way are still
    // served; the answer to the PING sent with it marks the round trip after which
    // the final GOAWAY names the last stream accepted, so no request in flight is lost.
    if (nghttp2_submit_shutdown_notice(session_) != 0 || nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) != 0)
      fatal_ = true;
    return;
  }
  shutting_down_ = true;
  final_goaway();
}

void H2Session::final_goaway() {
  goaway_sent_ = true;
  goaway_last_ = nghttp2_session_get_last_proc_stream_id(session_);
  if (nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, goaway_last_, NGHTTP2_NO_ERROR, nullptr, 0) != 0)
    fatal_ = true;
}

// Also called from libnghttp2's callbacks: what is queued already goes out before
// the GOAWAY, and the rest of the input is skipped.
void H2Session::fail(uint32_t code) {
  if (failed_) return;
  failed_ = going_away_ = shutting_down_ = goaway_sent_ = true;
  goaway_last_ = nghttp2_session_get_last_proc_stream_id(session_);
  if (nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, goaway_last_, code, nullptr, 0) != 0) fatal_ = true;
}

void H2Session::calm(const char* reason) {
  if (failed_) return;
  calm_reason_ = reason;
  fail(NGHTTP2_ENHANCE_YOUR_CALM);
}

bool H2Session::finished() const noexcept {
  if (fatal_ || (failed_ && goaway_written_ && output_.empty())) return true;
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

void H2Session::release_idle_memory() noexcept {
  // With a frame still being made (want_write), its bytes may lie in the frame buffer.
  if (!streams_.empty() || !output_.empty() || fatal_ || nghttp2_session_want_write(session_)) return;
  memory_.release_idle();
}

bool H2Session::has_unsent_data() const noexcept { return !output_.empty() || unsent_response_ > 0; }

size_t H2Session::reset_incomplete_requests(Clock::time_point opened_before) {
  std::vector<int32_t> late;
  for (const auto& [id, stream] : streams_)
    if (!stream->complete && !stream->dead && stream->opened < opened_before) late.push_back(id);
  for (int32_t id : late) reset(id, NGHTTP2_CANCEL);
  return late.size();
}

// The fields of a header block all come for one stream: the last one found is
// kept at hand.
H2Session::Stream* H2Session::find(int32_t stream_id) {
  // on_stream_close clears found_ before its stream goes, so it never dangles.
  assert(!found_ || (streams_.count(found_->id) == 1 && streams_.find(found_->id)->second.get() == found_));
  if (found_ && found_->id == stream_id) return found_;
  auto it = streams_.find(stream_id);
  found_ = it == streams_.end() ? nullptr : it->second.get();
  return found_;
}

void H2Session::hold(Stream& stream, size_t request, size_t response) {
  buffered_ = buffered_ - stream.held_request - stream.held_response + request + response;
  unsent_response_ = unsent_response_ - stream.held_response + response;
  stream.held_request = request;
  stream.held_response = response;
}

// The request's storage goes back at once; a later frame of the stream finds it
// dead. The stream itself closes when libnghttp2 has sent the RST_STREAM.
void H2Session::reset(int32_t stream_id, uint32_t code) {
  Stream* stream = find(stream_id);
  if (!stream || stream->dead) return;
  stream->dead = true;
  if (stream->answered) report(*stream, reset_text(stream_id, code, false));
  hold(*stream, 0, 0);
  stream->request = Request{};
  stream->response = Response{};
  if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, code) != 0) fatal_ = true;
}

// Every frame counts as idle until it proves otherwise: a new request, request
// body bytes, or the end of a request set the count back (and each DATA frame
// sent allows the peer one WINDOW_UPDATE).
int H2Session::on_begin_frame(uint8_t type, size_t length) {
  if (type == NGHTTP2_HEADERS) block_bytes_ = block_fields_ = 0;
  if (type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION) block_bytes_ += length;
  if (++idle_frames_ > max_idle_frames) calm("1000 frames in a row that moved no request forward");
  return 0;
}

// libnghttp2 forgets a closed stream (no_closed_streams) and skips its frames without
// a callback; the ring of closed streams says what RFC 9113 section 5.1 asks
// instead. Called once libnghttp2 has read the frame's header: a skipped frame
// changes nothing, so the stream's state is the one the frame found.
void H2Session::on_stream_frame(int32_t stream_id) {
  if (stream_id == 0 || find(stream_id) || nghttp2_session_find_stream(session_, stream_id)) return;
  if (nghttp2_session_want_read(session_) == 0) return;
  switch (closed_.find(stream_id)) {
    case ClosedStreams::How::reset_by_peer:
      if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_STREAM_CLOSED) != 0) fatal_ = true;
      break;
    case ClosedStreams::How::ended:
      fail(NGHTTP2_STREAM_CLOSED);
      break;
    case ClosedStreams::How::unknown:
      break;
  }
}

void H2Session::on_reset_sent(int32_t stream_id) {
  if (Stream* stream = find(stream_id)) stream->reset_sent = true;
}

// A refused stream's header block is skipped undecoded (the temporal failure),
// and libnghttp2 sends no reset of its own for a stream that already has one.
int H2Session::on_begin_headers(int32_t stream_id) {
  // libnghttp2 takes new streams until its GOAWAY has gone out; those after the
  // stream the GOAWAY names must not be served (RFC 9113 section 6.8).
  if (goaway_sent_ && stream_id > goaway_last_) {
    if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM) != 0)
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (failed_ || buffered_ >= buffered_budget) {
    if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM) != 0)
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    if (++refused_ > max_refused_streams) calm("streams opened beyond the memory budget after 32 refused");
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (buffered_ < buffered_budget / 2) refused_ = 0;
  idle_frames_ = 0;
  auto stream = std::make_unique<Stream>();
  stream->id = stream_id;
  stream->opened = Clock::now();
  found_ = stream.get();
  streams_[stream_id] = std::move(stream);
  return 0;
}

int H2Session::on_header(int32_t stream_id, std::string_view name, std::string_view value) {
  Stream* stream = find(stream_id);
  if (!stream || stream->dead) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  size_t size = name.size() + value.size() + field_overhead;
  stream->header_bytes += size;
  block_fields_ += size;
  // An indexed reference of one byte can stand for a field of 4 KiB. A list that
  // grows far beyond the bytes that carried it is a bomb: the connection ends
  // here, with nothing more decoded. A list merely past its limit is not decoded
  // into fields any further; the rest of its block is only skipped.
  if (block_fields_ > max_expansion(block_bytes_)) {
    reset(stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
    calm("a header block that decodes to more than 16 times its size");
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (stream->header_bytes > max_header_list_size) {
    reset(stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (stream->headers_done) return 0;
  hold(*stream, stream->held_request + size, 0);
  Request& request = stream->request;
  if (name == ":method")
    request.method = value;
  else if (name == ":path")
    request.target = value;
  else if (name == ":authority")
    stream->authority = value;
  else if (name == "host")
    stream->host_field = value;
  else if (!name.starts_with(':'))
    request.headers.add(name, std::string(value));
  return 0;
}

int H2Session::on_frame_recv(uint8_t type, uint8_t flags, int32_t stream_id, size_t payload) {
  if (type == NGHTTP2_PING && (flags & NGHTTP2_FLAG_ACK) && shutting_down_ && !goaway_sent_) final_goaway();
  if (type == NGHTTP2_RST_STREAM) {
    if (Stream* stream = find(stream_id)) stream->peer_reset = true;
    if (!resets_.take(Clock::now())) calm("stream resets beyond 1000 at once and 33 a second");
  }
  if (type != NGHTTP2_HEADERS && type != NGHTTP2_DATA) return 0;
  Stream* stream = find(stream_id);
  if (!stream || stream->dead) return 0;
  if (type == NGHTTP2_DATA && payload > 0) idle_frames_ = 0;
  if (type == NGHTTP2_HEADERS) stream->headers_done = true;
  if (flags & NGHTTP2_FLAG_END_STREAM) {
    stream->complete = true;
    idle_frames_ = 0;
    // Answered at once (libnghttp2 has finished with the frame), so that the
    // response counts against the budget before the next stream is admitted.
    answer(*stream);
  }
  return 0;
}

// An answered stream's line is made now, or once its last frame has been sent
// when it closed with its response complete.
int H2Session::on_stream_close(int32_t stream_id, uint32_t error_code) {
  found_ = nullptr;
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  std::unique_ptr<Stream> stream = std::move(it->second);
  streams_.erase(it);
  hold(*stream, 0, 0);
  if (!stream->reset_sent)
    closed_.add(stream_id, stream->peer_reset ? ClosedStreams::How::reset_by_peer
                           : stream->complete ? ClosedStreams::How::ended
                                              : ClosedStreams::How::unknown);
  if (!stream->answered || stream->reported) return 0;
  if (stream->response_sent && error_code == NGHTTP2_NO_ERROR && !stream->peer_reset) {
    stream->output_mark = sending_ ? 0 : output_total_;
    closing_.push_back(std::move(stream));
    return 0;
  }
  report(*stream, reset_text(stream_id, error_code, stream->peer_reset));
  return 0;
}

void H2Session::on_response_frame_sent(int32_t stream_id, uint8_t flags, size_t data_bytes) {
  Stream* stream = find(stream_id);
  if (!stream) return;
  stream->data_sent += data_bytes;
  if (flags & NGHTTP2_FLAG_END_STREAM) stream->response_sent = true;
}

// "http2: stream 5 reset by peer: CANCEL", the failure of a response that a
// RST_STREAM cut short.
std::string H2Session::reset_text(int32_t stream_id, uint32_t code, bool by_peer) {
  return "http2: stream " + std::to_string(stream_id) + (by_peer ? " reset by peer: " : " reset: ") +
         nghttp2_http2_strerror(code);
}

ssize_t H2Session::read_body(Stream& stream, uint8_t* buf, size_t length, uint32_t* data_flags) {
  std::string& body = stream.response.body;
  size_t n = std::min(length, body.size() - stream.body_sent);
  std::memcpy(buf, body.data() + stream.body_sent, n);
  stream.body_sent += n;
  hold(stream, stream.held_request, stream.held_response - n);
  if (idle_frames_ > 0) --idle_frames_;
  if (stream.body_sent == body.size()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    std::string().swap(body);
  }
  return static_cast<ssize_t>(n);
}

void H2Session::answer(Stream& stream) {
  if (stream.dead) return;
  Request& request = stream.request;
  request.proto = "HTTP/2.0";
  request.remote_addr = remote_addr_;
  request.peer = peer_;
  request.host = stream.authority.empty() ? stream.host_field : stream.authority;
  join_cookies(request.headers);
  if (request.method == "CONNECT") {
    request.target = request.host;  // CONNECT names an authority and has no path
  } else if (!split_target(request.target, request.path, request.raw_query)) {
    reset(stream.id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  if (!may_defer_) {
    respond(stream);
    return;
  }
  // Answered later, when the handler resumes it (or never, if the stream closes first).
  struct Later final : Resumer {
    Later(H2Session& s, int32_t id) : session(s), stream_id(id) {}
    Resume resume_later() override {
      if (!session.self_) session.self_ = std::make_shared<H2Session*>(&session);
      return [weak = std::weak_ptr<H2Session*>(session.self_), id = stream_id](HostName name) {
        if (auto self = weak.lock()) (*self)->resumed(id, std::move(name));
      };
    }
    H2Session& session;
    int32_t stream_id;
  } later(*this, stream.id);
  try {
    if (handler_.defer(request, later)) {
      stream.deferred = true;
      return;
    }
  } catch (...) {
    // serve() answers without what defer() would have found.
  }
  respond(stream);
}

void H2Session::resumed(int32_t stream_id, HostName name) {
  Stream* stream = ended_ ? nullptr : find(stream_id);
  if (!stream || stream->dead || !stream->deferred) return;
  stream->deferred = false;
  stream->request.host_name = std::move(name);
  const bool was_waiting = has_unsent_data();
  respond(*stream);
  if (output_ready_) output_ready_(was_waiting);
}

void H2Session::respond(Stream& stream) {
  Request& request = stream.request;
  try {
    handler_.serve(request, stream.response);
  } catch (...) {
    // The engine's safety net answers for its handlers; whatever still escapes
    // ends this stream alone.
    reset(stream.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  bool with_body = request.method != "HEAD" && !stream.response.body.empty();
  // The request stays for the access-log line, made when the stream closes (report),
  // and counts against the budget until then.
  std::string().swap(stream.authority);
  std::string().swap(stream.host_field);
  stream.answered = true;
  submit_response(stream, with_body);
}

// libnghttp2 copies names and values on submission: they are gathered in the
// worker's scratch space, reserved first so that no pointer into it moves, and
// kept from one response to the next.
void H2Session::submit_response(Stream& stream, bool with_body) {
  static thread_local std::string scratch;
  static thread_local std::vector<nghttp2_nv> fields;
  Response& response = stream.response;
  std::string_view date = current_http_date();
  size_t room = 128 + date.size();
  // A name, its value and perhaps a copy of the value without line breaks.
  for (const auto& [name, value] : response.headers) room += name.size() + 2 * value.size();
  scratch.clear();
  scratch.reserve(room);
  [[maybe_unused]] const char* const reserved = scratch.data();
  fields.clear();
  auto add = [](std::string_view name, std::string_view value) {
    fields.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                                reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                                NGHTTP2_NV_FLAG_NONE});
  };
  // Appends `text` to the scratch space; returns where it went.
  auto keep = [](std::string_view text) {
    size_t at = scratch.size();
    scratch.append(text);
    return std::span<char>(scratch.data() + at, text.size());
  };
  char number[24];
  auto status = std::to_chars(number, number + sizeof number, response.status);
  add(":status", std::string_view(keep(std::string_view(number, status.ptr)).data(), status.ptr - number));
  bool has_date = false;
  for (const auto& [name, value] : response.headers) {
    std::span<char> lower_name = keep(name);
    for (char& c : lower_name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string_view lowered(lower_name.data(), lower_name.size());
    if (dropped_response_header(lowered)) continue;
    has_date = has_date || lowered == "date";
    std::string_view kept = value;
    // No field may carry a line break, as on HTTP/1.
    if (value.find_first_of("\r\n") != std::string::npos) {
      std::span<char> copy = keep(value);
      std::replace_if(
          copy.begin(), copy.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
      kept = std::string_view(copy.data(), copy.size());
    }
    add(lowered, kept);
  }
  auto length = std::to_chars(number, number + sizeof number, response.body.size());
  add("content-length", std::string_view(keep(std::string_view(number, length.ptr)).data(), length.ptr - number));
  if (!has_date) add("date", date);
  assert(scratch.data() == reserved && scratch.size() <= room);  // no field's pointer has moved

  if (!with_body) std::string().swap(response.body);
  nghttp2_data_provider body{};
  body.source.ptr = &stream;
  body.read_callback = &Callbacks::read;
  int rv = nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(), with_body ? &body : nullptr);
  response.headers.clear();
  if (rv != 0) {
    reset(stream.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  hold(stream, stream.header_bytes, response.body.size());
}

}  // namespace http
