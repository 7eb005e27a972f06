#include "lib/http/h2/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "lib/http/h2/cipher_block_list.h"
#include "lib/http/h2/request_target.h"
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
// Output is gathered in batches of about this size before the driver writes.
constexpr size_t output_batch = 64 * 1024;

// RFC 9113 section 6.5.2: a field counts its name, its value and 32 bytes.
constexpr size_t field_overhead = 32;

// Fields that are specific to an HTTP/1 connection and never go out on HTTP/2
// (RFC 9113 section 8.2.2), and the ones the session writes itself.
bool dropped_response_header(std::string_view lower_name) {
  for (std::string_view name :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "content-length"})
    if (lower_name == name) return true;
  return false;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

nghttp2_nv field(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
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
  Request request;
  Response response;
  std::string authority, host_field;
  size_t header_bytes = 0;
  bool headers_done = false;  // later fields are trailers, which are dropped
  bool too_large = false;
  size_t body_sent = 0;
};

// libnghttp2's callbacks: one-line trampolines into the session.
struct H2Session::Callbacks {
  static H2Session& self(void* user_data) { return *static_cast<H2Session*>(user_data); }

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
    return self(user_data).on_frame_recv(frame->hd.type, frame->hd.flags, frame->hd.stream_id);
  }
  static int stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    return self(user_data).on_stream_close(stream_id);
  }
  static ssize_t read(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                      nghttp2_data_source* source, void* user_data) {
    return self(user_data).read_body(*static_cast<Stream*>(source->ptr), buf, length, data_flags);
  }
};

H2Session::H2Session(Handler& handler, std::string remote_addr)
    : handler_(handler), remote_addr_(std::move(remote_addr)) {}

H2Session::~H2Session() { nghttp2_session_del(session_); }

base::Result<std::unique_ptr<H2Session>> H2Session::create(Handler& handler, std::string remote_addr, int tls_version,
                                                           uint16_t cipher_suite) {
  std::unique_ptr<H2Session> self(new H2Session(handler, std::move(remote_addr)));
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&raw_callbacks); rv != 0) return nghttp2_failure("h2 callbacks", rv);
  std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)> callbacks(
      raw_callbacks, &nghttp2_session_callbacks_del);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &Callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &Callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &Callbacks::stream_close);
  nghttp2_option* raw_option = nullptr;
  if (int rv = nghttp2_option_new(&raw_option); rv != 0) return nghttp2_failure("h2 options", rv);
  std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)> option(raw_option, &nghttp2_option_del);
  nghttp2_option_set_max_continuations(option.get(), max_continuations);
  if (int rv = nghttp2_session_server_new2(&self->session_, callbacks.get(), self.get(), option.get()); rv != 0)
    return nghttp2_failure("h2 session", rv);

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
    self->shutting_down_ = self->goaway_sent_ = true;
    if (int rv = nghttp2_session_terminate_session(self->session_, NGHTTP2_INADEQUATE_SECURITY); rv != 0)
      return nghttp2_failure("h2 goaway", rv);
  }
  return self;
}

base::Result<void> H2Session::feed(std::string_view bytes) {
  if (fatal_) return base::make_error(std::errc::protocol_error, "h2: session is finished");
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) {
    fatal_ = true;
    return nghttp2_failure("h2", static_cast<int>(rv));
  }
  // Answered here rather than inside libnghttp2's callbacks, so a handler never
  // runs with the library in the middle of a frame.
  std::vector<int32_t> complete;
  complete.swap(complete_);
  for (int32_t id : complete)
    if (Stream* stream = find(id)) answer(*stream);
  return {};
}

std::string_view H2Session::pending_output() {
  if (output_sent_ == output_.size()) {
    output_.clear();
    output_sent_ = 0;
  }
  while (!fatal_ && output_.size() - output_sent_ < output_batch) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) fatal_ = true;
    if (n <= 0) break;
    output_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return std::string_view(output_).substr(output_sent_);
}

void H2Session::consume_output(size_t n) { output_sent_ += std::min(n, output_.size() - output_sent_); }

void H2Session::shutdown(bool notice_first) {
  if (goaway_sent_ || fatal_) return;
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
  int32_t last = nghttp2_session_get_last_proc_stream_id(session_);
  if (nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last, NGHTTP2_NO_ERROR, nullptr, 0) != 0) fatal_ = true;
}

bool H2Session::finished() const noexcept {
  return fatal_ || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0);
}

H2Session::Stream* H2Session::find(int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int H2Session::on_begin_headers(int32_t stream_id) {
  auto stream = std::make_unique<Stream>();
  stream->id = stream_id;
  streams_[stream_id] = std::move(stream);
  return 0;
}

int H2Session::on_header(int32_t stream_id, std::string_view name, std::string_view value) {
  Stream* stream = find(stream_id);
  if (!stream || stream->headers_done || stream->too_large) return 0;
  stream->header_bytes += name.size() + value.size() + field_overhead;
  if (stream->header_bytes > max_header_list_size) {
    stream->too_large = true;
    stream->request.headers.clear();
    return 0;
  }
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

int H2Session::on_frame_recv(uint8_t type, uint8_t flags, int32_t stream_id) {
  if (type == NGHTTP2_PING && (flags & NGHTTP2_FLAG_ACK) && shutting_down_ && !goaway_sent_) final_goaway();
  if (type != NGHTTP2_HEADERS && type != NGHTTP2_DATA) return 0;
  Stream* stream = find(stream_id);
  if (!stream) return 0;
  if (type == NGHTTP2_HEADERS) stream->headers_done = true;
  if (flags & NGHTTP2_FLAG_END_STREAM) complete_.push_back(stream_id);
  return 0;
}

int H2Session::on_stream_close(int32_t stream_id) {
  streams_.erase(stream_id);
  return 0;
}

ssize_t H2Session::read_body(Stream& stream, uint8_t* buf, size_t length, uint32_t* data_flags) {
  const std::string& body = stream.response.body;
  size_t n = std::min(length, body.size() - stream.body_sent);
  std::memcpy(buf, body.data() + stream.body_sent, n);
  stream.body_sent += n;
  if (stream.body_sent == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void H2Session::answer(Stream& stream) {
  Request& request = stream.request;
  if (stream.too_large) {
    stream.response.status = 431;
    stream.response.set_header("Content-Type", "text/plain; charset=utf-8");
    stream.response.body = "431 Request Header Fields Too Large";
    submit_response(stream);
    return;
  }
  request.proto = "HTTP/2.0";
  request.remote_addr = remote_addr_;
  request.host = stream.authority.empty() ? stream.host_field : stream.authority;
  join_cookies(request.headers);
  if (request.method == "CONNECT") {
    request.target = request.host;  // CONNECT names an authority and has no path
  } else if (!split_target(request.target, request.path, request.raw_query)) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  try {
    handler_.serve(request, stream.response);
    // Logged before the frames go out: libnghttp2 sends the body as the window allows.
    handler_.written(request, stream.response, WriteResult{stream.response.body.size(), {}});
  } catch (...) {
    // The engine's safety net answers for its handlers; whatever still escapes
    // ends this stream alone.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  submit_response(stream);
}

void H2Session::submit_response(Stream& stream) {
  const Response& response = stream.response;
  std::vector<std::string> fields = {":status", std::to_string(response.status)};
  bool has_date = false;
  for (const auto& [name, value] : response.headers) {
    std::string lower_name = lower(name);
    if (dropped_response_header(lower_name)) continue;
    has_date = has_date || lower_name == "date";
    fields.push_back(std::move(lower_name));
    fields.push_back(value);
    // No field may carry a line break, as on HTTP/1.
    std::replace_if(
        fields.back().begin(), fields.back().end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
  fields.insert(fields.end(), {"content-length", std::to_string(response.body.size())});
  if (!has_date) fields.insert(fields.end(), {"date", std::string(current_http_date())});

  std::vector<nghttp2_nv> nv;  // libnghttp2 copies names and values on submission
  for (size_t i = 0; i + 1 < fields.size(); i += 2) nv.push_back(field(fields[i], fields[i + 1]));
  nghttp2_data_provider body{};
  body.source.ptr = &stream;
  body.read_callback = &Callbacks::read;
  bool with_body = stream.request.method != "HEAD" && !response.body.empty();
  if (nghttp2_submit_response(session_, stream.id, nv.data(), nv.size(), with_body ? &body : nullptr) != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
}

}  // namespace http
