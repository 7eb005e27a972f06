#include "lib/http/h2/h2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Answers "/throw" by throwing, "/big" with 3 MiB, "/tag/..." with a field of its
// own, anything else with a short text; keeps a copy of every request.
class RecordingHandler : public Handler {
 public:
  void serve(Request& request, Response& response) override {
    requests.push_back(request);
    if (request.path == "/throw") throw std::runtime_error("handler failure");
    response.set_header("Content-Type", "text/plain; charset=utf-8");
    response.set_header("Connection", "close");  // never valid on HTTP/2; must be dropped
    if (request.path == "/fields") {
      response.set_header("X-Split", "one\r\ntwo");
      response.set_header("Access-Control-Allow-Origin", "https://origin.test");
      response.set_header("Date", "Mon, 01 Jan 2024 00:00:00 GMT");
    }
    if (request.path.starts_with("/tag/")) response.set_header("X-Tag", request.path + std::string(40, 't'));
    response.body = request.path == "/big" ? std::string(3 << 20, 'x') : "hello " + request.path;
  }
  void written(const Request& request, Response&, const WriteResult& result) override {
    writes.push_back({request.path, result.body_bytes, std::string(result.error)});
  }
  struct Write {
    std::string path;
    uint64_t body_bytes;
    std::string error;
    bool operator==(const Write&) const = default;
    friend void PrintTo(const Write& w, std::ostream* os) {
      *os << w.path << " " << w.body_bytes << " '" << w.error << "'";
    }
  };
  std::vector<Request> requests;
  std::vector<Write> writes;
};

// What has arrived for one stream. The defaults stand for "nothing yet", so a reset_code of 0
// means either no RST_STREAM or one with NO_ERROR.
struct Reply {
  std::map<std::string, std::string> headers;  // ":status" included
  std::string body;
  bool closed = false;
  uint32_t reset_code = 0;
  bool end_stream_on_headers = false;
};

// An in-process HTTP/2 client over libnghttp2's client API.
class Client {
 public:
  Client() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &frame_recv);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // The library's default limit for a header block to send is far below what the tests here
    // need. It judges the block by a bound taken from the uncompressed fields, so the limit must
    // exceed the 60 MB list of the bomb test even though that packs into a few KB; 128 MiB does.
    nghttp2_option_set_max_send_header_block_length(option, 128 << 20);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    // The client's preface has to be followed by a SETTINGS frame, so an empty one is queued
    // before any request can be. Being empty, it leaves the client's receive windows at the
    // protocol's default of 65,535 bytes.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Client() { nghttp2_session_del(session_); }

  // Opens a stream with `fields` as its header block; the request ends with it
  // unless `open` is set.
  int32_t request(const Fields& fields, bool open = false) {
    // The entries only point into `fields`. With NGHTTP2_NV_FLAG_NONE the library copies names and
    // values during the submit call, so neither has to live until the bytes are sent.
    std::vector<nghttp2_nv> nv;
    for (const auto& [name, value] : fields)
      nv.push_back({(uint8_t*)name.data(), (uint8_t*)value.data(), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    // The stream id of -1 asks for a new stream, and the return value is the identifier it will
    // have. Nothing is sent until exchange() runs.
    return nghttp2_submit_headers(session_, open ? NGHTTP2_FLAG_NONE : NGHTTP2_FLAG_END_STREAM, -1, nullptr, nv.data(),
                                  nv.size(), nullptr);
  }
  int32_t get(const std::string& path, const std::string& method = "GET", bool open = false) {
    return request({{":method", method}, {":scheme", "https"}, {":authority", "example.test"}, {":path", path}}, open);
  }
  // Sends `body` on an open stream and ends the request.
  void finish(int32_t stream_id, std::string body) {
    // The library reads the body later, from within mem_send, so it is kept in the client. A
    // std::map leaves its elements in place when others are added, so the pointer handed over
    // below stays good.
    bodies_[stream_id] = std::move(body);
    nghttp2_data_provider provider{};
    provider.source.ptr = &bodies_[stream_id];
    provider.read_callback = &read_body;
    nghttp2_submit_data(session_, NGHTTP2_FLAG_END_STREAM, stream_id, &provider);
  }

  // Moves bytes both ways until neither side has more; collects the server's feed errors.
  void exchange(H2Session& server) {
    // Each round goes client to server, then server to client. What the client does in response
    // (SETTINGS acknowledgements, window updates, PING answers) leaves at the start of the next
    // round, so only a round with nothing in either direction ends the loop. The cap turns an
    // endless conversation into a test failure.
    for (int round = 0; round < 10000; ++round) {
      std::string to_server;
      const uint8_t* data = nullptr;
      // The pointer is good only until the next mem_send call, so each piece is appended at once.
      // Zero ends the loop when nothing is left, and so does a negative error code.
      for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) to_server.append((const char*)data, n);
      if (!to_server.empty())
        if (auto fed = server.feed(to_server); !fed) feed_errors.push_back(fed.error().message);
      std::string_view to_client = server.pending_output();
      if (to_server.empty() && to_client.empty()) return;
      nghttp2_session_mem_recv(session_, (const uint8_t*)to_client.data(), to_client.size());
      // Consumed only after the client has read the bytes, because the view from pending_output()
      // ends with this call.
      server.consume_output(to_client.size());
    }
    ADD_FAILURE() << "exchange did not settle";
  }

  nghttp2_session* session() { return session_; }

  std::vector<uint8_t> frame_types;      // frames received, in order
  std::map<int32_t, uint32_t> settings;  // the server's SETTINGS
  bool goaway = false;
  uint32_t goaway_code = 0;
  int32_t goaway_last_stream = -1;
  std::map<int32_t, Reply> replies;
  std::vector<std::string> feed_errors;

 private:
  static Client& self(void* user) { return *static_cast<Client*>(user); }
  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Client& c = self(user);
    c.frame_types.push_back(frame->hd.type);
    // An acknowledgement carries no values and is skipped. Entries are stored by identifier, so a
    // later SETTINGS frame overwrites only the values it names.
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK))
      for (size_t i = 0; i < frame->settings.niv; ++i)
        c.settings[frame->settings.iv[i].settings_id] = frame->settings.iv[i].value;
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // A later GOAWAY replaces the code and last stream of an earlier one. The two-step shutdown
      // test relies on this to see first the notice and then the final frame.
      c.goaway = true;
      c.goaway_code = frame->goaway.error_code;
      c.goaway_last_stream = frame->goaway.last_stream_id;
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM) c.replies[frame->hd.stream_id].reset_code = frame->rst_stream.error_code;
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      c.replies[frame->hd.stream_id].end_stream_on_headers = true;
    return 0;
  }
  static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                    const uint8_t* value, size_t value_length, uint8_t, void* user) {
    // A field that comes twice keeps its last value. The operator[] creates the Reply on first
    // use, and the tests' own lookups do so too, which is why a count of replies has to be taken
    // before any lookup by a new identifier.
    self(user).replies[frame->hd.stream_id].headers[std::string((const char*)name, name_length)] =
        std::string((const char*)value, value_length);
    return 0;
  }
  static int data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t length, void* user) {
    self(user).replies[stream_id].body.append((const char*)data, length);
    return 0;
  }
  static int stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    self(user).replies[stream_id].closed = true;
    return 0;
  }
  // Hands out the front of the string, at most `length` bytes a call, and erases it. EOF is set in
  // the same call that takes the last byte; an empty body sets it at once with 0 bytes, which
  // gives an empty DATA frame that ends the stream.
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* body = static_cast<std::string*>(source->ptr);
    size_t n = std::min(length, body->size());
    std::copy_n(body->data(), n, buf);
    body->erase(0, n);
    if (body->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::string> bodies_;
};

constexpr int tls13 = 0x0304;
constexpr uint16_t aes128_gcm_sha256 = 0x1301;

class H2SessionTest : public ::testing::Test {
 protected:
  // TLS 1.3 with an AEAD suite is accepted for HTTP/2, so tests on this server reach the handler.
  // Tests that need other values, or a new connection per case, make their own session.
  void SetUp() override { server = make(tls13, aes128_gcm_sha256); }
  std::unique_ptr<H2Session> make(int version, uint16_t cipher) {
    auto session = H2Session::create(handler, "192.0.2.7:40000", version, cipher);
    EXPECT_TRUE(session);
    return std::move(*session);
  }
  // Members are destroyed in reverse order, so the server goes before the handler it refers to.
  // Keep the handler declared above it.
  RecordingHandler handler;
  Client client;
  std::unique_ptr<H2Session> server;
};

TEST_F(H2SessionTest, SendsItsSettingsFirstAndRaisesTheConnectionWindow) {
  std::string_view first = server->pending_output();
  ASSERT_GE(first.size(), 9u);
  // A frame header is 9 bytes: 3 of length, 1 of type, 1 of flags and 4 of stream identifier.
  // Index 3 is therefore the type.
  EXPECT_EQ(first[3], NGHTTP2_SETTINGS);  // before anything has been read
  client.exchange(*server);
  ASSERT_FALSE(client.frame_types.empty());
  EXPECT_EQ(client.frame_types.front(), NGHTTP2_SETTINGS);
  // The whole map is compared, so an additional setting fails the test as well as a wrong value.
  // 1048896 is 1 MiB (1048576) plus 320.
  EXPECT_EQ(client.settings, (std::map<int32_t, uint32_t>{{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
                                                          {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1048576},
                                                          {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 1048576},
                                                          {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 1048896}}));
  // SETTINGS changes the windows of streams but not that of the connection, which starts at
  // 65,535. Reaching 1048576 takes a WINDOW_UPDATE on stream 0 of 983,041, and no request body has
  // used any of it.
  EXPECT_EQ(nghttp2_session_get_remote_window_size(client.session()), 1048576);
}

TEST_F(H2SessionTest, HandsTheHandlerTheRequestAndSendsItsAnswer) {
  int32_t id = client.request({{":method", "GET"},
                               {":scheme", "https"},
                               {":authority", "example.test:8443"},
                               {":path", "/a%20b?q=1&r=%41"},
                               {"user-agent", "test/1"},
                               {"x-many", "one"},
                               {"x-many", "two"},
                               {"cookie", "a=1"},
                               {"cookie", "b=2"}});
  client.exchange(*server);

  ASSERT_EQ(handler.requests.size(), 1u);
  const Request& r = handler.requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/a%20b?q=1&r=%41");
  // The path is percent-decoded, while target and raw_query keep the bytes as sent.
  EXPECT_EQ(r.path, "/a b");
  EXPECT_EQ(r.raw_query, "q=1&r=%41");
  EXPECT_EQ(r.proto, "HTTP/2.0");
  EXPECT_EQ(r.host, "example.test:8443");
  EXPECT_EQ(r.remote_addr, "192.0.2.7:40000");
  EXPECT_EQ(r.headers.first("User-Agent"), "test/1");
  ASSERT_TRUE(r.headers.find("X-Many"));
  EXPECT_EQ(*r.headers.find("X-Many"), (std::vector<std::string>{"one", "two"}));
  // Cookie fields, which HTTP/2 lets a client split, are joined with "; " into one value, unlike
  // the repeated x-many above, whose values stay apart.
  EXPECT_EQ(*r.headers.find("Cookie"), (std::vector<std::string>{"a=1; b=2"}));
  // User-Agent, X-Many and Cookie: names are counted, not values, and the pseudo-header fields are
  // not among them.
  EXPECT_EQ(r.headers.size(), 3u);

  const Reply& reply = client.replies[id];
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.reset_code, 0u);
  EXPECT_EQ(reply.headers.at(":status"), "200");
  EXPECT_EQ(reply.headers.at("content-type"), "text/plain; charset=utf-8");
  // "hello " is 6 bytes and the decoded path "/a b" is 4.
  EXPECT_EQ(reply.headers.at("content-length"), "10");
  EXPECT_EQ(reply.headers.count("connection"), 0u);
  ASSERT_TRUE(reply.headers.count("date"));
  EXPECT_TRUE(reply.headers.at("date").ends_with(" GMT")) << reply.headers.at("date");
  EXPECT_EQ(reply.headers.at("date").size(), 29u);
  EXPECT_EQ(reply.body, "hello /a b");
}

// Names go out in lower case, line breaks in values as spaces, and the handler's
// own Date in place of the session's.
TEST_F(H2SessionTest, WritesTheHandlersFieldsAsHttp2Allows) {
  int32_t id = client.request({{":method", "GET"}, {":scheme", "https"}, {":path", "/fields"}, {":authority", "a"}});
  client.exchange(*server);
  const Reply& reply = client.replies[id];
  EXPECT_EQ(reply.headers.at(":status"), "200");
  // Carriage return and line feed each become one space, hence two between the words.
  EXPECT_EQ(reply.headers.at("x-split"), "one  two");
  EXPECT_EQ(reply.headers.at("access-control-allow-origin"), "https://origin.test");
  EXPECT_EQ(reply.headers.at("date"), "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(reply.headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.headers.count("connection"), 0u);
  EXPECT_EQ(reply.body, "hello /fields");
}

// The encoder's table of response fields stays small however many values it has
// seen (a Date a second on a busy connection); the client's decoder mirrors it.
TEST_F(H2SessionTest, KeepsASmallTableOfResponseFields) {
  for (int i = 0; i < 100; ++i) client.get("/tag/" + std::to_string(i));
  client.exchange(*server);
  ASSERT_EQ(client.replies.size(), 100u);
  // The 100th stream of a client has identifier 2 * 99 + 1 = 199.
  EXPECT_EQ(client.replies[199].headers["x-tag"], "/tag/99" + std::string(40, 't'));
  // An entry counts its name, its value and 32 bytes: for "/tag/99" that is 5 + 47 + 32 = 84. A
  // hundred of them come to about 8,400 bytes, enough to fill a table of the default 4,096, while
  // 512 has room for six.
  EXPECT_LE(nghttp2_session_get_hd_inflate_dynamic_table_size(client.session()), 512u);
}

TEST_F(H2SessionTest, TakesTheHostFieldWhenThereIsNoAuthority) {
  client.request({{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "fallback.test"}});
  client.exchange(*server);
  ASSERT_EQ(handler.requests.size(), 1u);
  EXPECT_EQ(handler.requests[0].host, "fallback.test");
  // The host field moves to Request::host and is not repeated among the headers.
  EXPECT_TRUE(handler.requests[0].headers.empty());
}

TEST_F(H2SessionTest, DecodesThePathOrResetsTheStream) {
  struct Case {
    std::string target, path, query;
    bool served;
  };
  // An escaped slash is decoded like any other byte, "+" stays a plus sign, and a lone "?" gives
  // an empty query. The last two targets hold an escape that is not hexadecimal and one that is
  // cut short.
  const std::vector<Case> cases = {
      {"/x%2Fy", "/x/y", "", true},           {"/a+b?c+d", "/a+b", "c+d", true}, {"/p?", "/p", "", true},
      {"/%41%c3%a9", "/A\xc3\xa9", "", true}, {"/%zz", "", "", false},           {"/%4", "", "", false},
  };
  for (const Case& c : cases) {
    // The cases share one connection, so the record is emptied for each. It also shows that a
    // reset for a bad path leaves the connection able to take the next stream.
    handler.requests.clear();
    int32_t id = client.get(c.target);
    client.exchange(*server);
    SCOPED_TRACE(c.target);
    ASSERT_EQ(handler.requests.size(), c.served ? 1u : 0u);
    if (c.served) {
      EXPECT_EQ(handler.requests[0].path, c.path);
      EXPECT_EQ(handler.requests[0].raw_query, c.query);
    } else {
      EXPECT_EQ(client.replies[id].reset_code, NGHTTP2_PROTOCOL_ERROR);
    }
  }
}

TEST_F(H2SessionTest, AnswersEachStreamWhenItsRequestIsComplete) {
  // Opened first and left without its end, so the later requests can be answered only if the
  // session does not wait for streams in order.
  int32_t slow = client.get("/slow", "POST", /*open=*/true);
  std::vector<int32_t> quick;
  for (int i = 0; i < 20; ++i) quick.push_back(client.get("/quick/" + std::to_string(i)));
  client.exchange(*server);
  for (int32_t id : quick) EXPECT_EQ(client.replies[id].headers[":status"], "200") << id;
  EXPECT_FALSE(client.replies[slow].closed);
  EXPECT_EQ(server->open_streams(), 1u);
  // The slow request has not reached the handler: its headers are complete, but the request is
  // not.
  EXPECT_EQ(handler.requests.size(), quick.size());

  // 100,000 bytes exceed the protocol's default window of 65,535 but fit within the 1 MiB windows
  // the server announces.
  client.finish(slow, std::string(100000, 'b'));  // the body is read and dropped
  client.exchange(*server);
  EXPECT_EQ(client.replies[slow].body, "hello /slow");
  EXPECT_EQ(server->open_streams(), 0u);
  EXPECT_EQ(handler.requests.back().method, "POST");
}

TEST_F(H2SessionTest, SendsNoBodyForHead) {
  int32_t id = client.get("/page", "HEAD");
  client.exchange(*server);
  const Reply& reply = client.replies[id];
  EXPECT_EQ(reply.headers.at(":status"), "200");
  EXPECT_EQ(reply.headers.at("content-length"), "11");  // what GET would carry
  // END_STREAM on the HEADERS frame means that no empty DATA frame follows to end the stream.
  EXPECT_TRUE(reply.end_stream_on_headers);
  EXPECT_EQ(reply.body, "");
}

TEST_F(H2SessionTest, SendsALargeBodyUnderFlowControl) {
  int32_t id = client.get("/big");
  // The body is about 48 times the client's 65,535-byte window, so the server has to stop and
  // resume many times as window updates arrive over the rounds of the exchange.
  client.exchange(*server);
  EXPECT_EQ(client.replies[id].body.size(), 3u << 20);
  EXPECT_TRUE(client.replies[id].closed);
}

TEST_F(H2SessionTest, ResetsOnlyTheStreamWhoseHandlerThrows) {
  int32_t bad = client.get("/throw");
  int32_t good = client.get("/ok");
  client.exchange(*server);
  // The exception stays within the session: it ends this stream with a reset, and the next request
  // of the same connection is served.
  EXPECT_EQ(client.replies[bad].reset_code, NGHTTP2_INTERNAL_ERROR);
  EXPECT_EQ(client.replies[good].body, "hello /ok");
}

TEST_F(H2SessionTest, ServesHeaderListsUpToTheAdvertisedSizeAndResetsLargerOnes) {
  // Fields of 64 KiB each: 15 stay below 1 MiB + 320 bytes, 17 go beyond.
  auto request_with = [&](int fields) {
    Fields list = {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};
    // By the protocol's count (name + value + 32) a field is 7 + 65472 + 32 = 65,511 bytes, or one
    // more with a two-digit number. Fifteen make 982,670, below the limit of 1,048,896, and
    // seventeen make 1,113,694, above it.
    for (int i = 0; i < fields; ++i) list.emplace_back("x-big-" + std::to_string(i), std::string(65536 - 64, 'v'));
    return client.request(list);
  };
  int32_t fits = request_with(15);
  int32_t too_large = request_with(17);
  int32_t after = client.get("/after");
  client.exchange(*server);
  EXPECT_TRUE(client.feed_errors.empty());
  EXPECT_EQ(client.replies[fits].headers[":status"], "200");
  // Only the stream is reset. Even Huffman coding takes 7 bits for each "v", so the list stays far
  // below 16 times its block and does not count as a bomb.
  EXPECT_EQ(client.replies[too_large].reset_code, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(client.replies[after].body, "hello /after");  // the decoder's table is intact
  ASSERT_EQ(handler.requests.size(), 2u);
  EXPECT_EQ(handler.requests[0].headers.size(), 15u);
  EXPECT_FALSE(client.goaway);
}

// One 3 KB field indexed once and then referenced by one byte 20,000 times: 60 MB
// of header list in about 23 KB. Decoding stops at 16 times the block's bytes, and
// the connection ends.
TEST_F(H2SessionTest, StopsDecodingAHeaderBombAndEndsTheConnection) {
  int32_t before = client.get("/before");
  client.exchange(*server);
  Fields bomb = {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/headers"}};
  // The entry takes 6 + 3000 + 32 = 3,038 bytes, so it fits the default table of 4,096 and can be
  // referenced. For a block of 23,000 bytes the bound is 16,384 + 368,000 = 384,384, which is
  // passed after about 127 of the 20,000 fields.
  for (int i = 0; i < 20000; ++i) bomb.emplace_back("x-bomb", std::string(3000, 'b'));
  int32_t first = client.request(bomb);
  // Queued together with the first, so its bytes reach the server although the session ends on the
  // first. The last stream named in the GOAWAY shows that it was not taken up.
  int32_t second = client.request(bomb);
  client.exchange(*server);
  EXPECT_EQ(client.replies[before].body, "hello /before");
  EXPECT_EQ(client.replies[first].reset_code, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway_code, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(client.goaway_last_stream, first);
  EXPECT_FALSE(client.replies[second].headers.count(":status"));
  EXPECT_EQ(handler.requests.size(), 1u);
  // Ending the session this way also gives back what the half-read request had counted against the
  // budget.
  EXPECT_EQ(server->buffered_bytes(), 0u);
  EXPECT_TRUE(server->finished());
}

TEST_F(H2SessionTest, ShutdownFinishesOpenStreamsAndRefusesNewOnes) {
  int32_t open = client.get("/open", "POST", /*open=*/true);
  client.exchange(*server);
  server->shutdown();
  client.exchange(*server);
  EXPECT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway_code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(client.goaway_last_stream, open);
  // The GOAWAY has gone out, but a stream accepted before it is still open and has to be answered
  // first.
  EXPECT_FALSE(server->finished());

  client.finish(open, "x");
  client.exchange(*server);
  EXPECT_EQ(client.replies[open].body, "hello /open");
  EXPECT_EQ(handler.requests.size(), 1u);
  EXPECT_TRUE(server->finished());
}

// Bytes the server has queued, taken from it without reaching the client: frames
// still on their way when the client sends its next ones.
std::string in_flight(H2Session& server) {
  // Copied before it is consumed, since consume_output() ends the life of the view.
  std::string sent(server.pending_output());
  server.consume_output(sent.size());
  return sent;
}

TEST_F(H2SessionTest, ServesStreamsOnTheirWayUntilTheFinalGoaway) {
  client.exchange(*server);
  server->shutdown(true);
  std::string notice = in_flight(*server);            // GOAWAY naming the largest stream, and a PING
  // Has to be sent before the notice is delivered, because a client that has received a GOAWAY
  // opens no further streams.
  int32_t early = client.get("/early", "GET", true);  // sent before the client saw the notice
  client.exchange(*server);
  EXPECT_FALSE(client.goaway);
  // Delivering these bytes late and out of order is possible because GOAWAY and PING hold no
  // header block, so the client's header decoder is not affected. Reading the PING makes the
  // client queue its answer.
  nghttp2_session_mem_recv(client.session(), (const uint8_t*)notice.data(), notice.size());
  EXPECT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway_last_stream, 0x7fffffff);
  client.exchange(*server);  // the PING's answer: the final GOAWAY follows
  EXPECT_EQ(client.goaway_last_stream, early);
  EXPECT_FALSE(server->finished());
  // An empty body still sends a DATA frame with END_STREAM, which completes the request.
  client.finish(early, "");
  client.exchange(*server);
  EXPECT_EQ(client.replies[early].headers[":status"], "200");
  EXPECT_EQ(handler.requests.size(), 1u);
  EXPECT_TRUE(server->finished());
}

TEST_F(H2SessionTest, IgnoresStreamsOpenedAfterTheGoaway) {
  client.exchange(*server);
  server->shutdown();
  std::string goaway = in_flight(*server);
  int32_t late = client.get("/late");  // the client has not seen the GOAWAY yet
  client.exchange(*server);
  // Only now does the client learn that its stream lies beyond the last one accepted (0).
  nghttp2_session_mem_recv(client.session(), (const uint8_t*)goaway.data(), goaway.size());
  EXPECT_TRUE(handler.requests.empty());
  EXPECT_FALSE(client.replies[late].headers.count(":status"));
  EXPECT_TRUE(server->finished());
}

TEST_F(H2SessionTest, IdleSessionFinishesRightAfterItsGoaway) {
  client.exchange(*server);
  EXPECT_EQ(server->open_streams(), 0u);
  EXPECT_FALSE(server->finished());
  server->shutdown();
  EXPECT_FALSE(server->finished());  // the GOAWAY has not been sent yet
  client.exchange(*server);
  EXPECT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway_last_stream, 0);
  EXPECT_TRUE(server->finished());
}

TEST_F(H2SessionTest, RefusesConnectionsBelowHttp2Security) {
  struct Case {
    int version;
    uint16_t cipher;
    bool refused;
  };
  // Each refused case breaks one rule: the version is too low, the key exchange is not ephemeral
  // although the cipher is AEAD, or the cipher is not AEAD although the key exchange is ephemeral.
  const std::vector<Case> cases = {
      {0x0302, 0xC02F, true},   // TLS 1.1
      {0x0303, 0x009C, true},   // RSA key exchange, AES-GCM
      {0x0303, 0xC013, true},   // ECDHE, AES-CBC
      {0x0303, 0xC02F, false},  // ECDHE-RSA-AES128-GCM-SHA256
      {0x0303, 0xCCA8, false},  // ECDHE-RSA-CHACHA20-POLY1305
      {0x0304, 0x1302, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.version << " " << c.cipher);
    RecordingHandler fresh_handler;
    Client fresh;
    auto session = H2Session::create(fresh_handler, "192.0.2.7:40000", c.version, c.cipher);
    ASSERT_TRUE(session);
    // The request leaves in the same bytes as the preface, so a refused session receives it and
    // still must not serve it.
    int32_t id = fresh.get("/");
    fresh.exchange(**session);
    EXPECT_EQ(fresh.frame_types.front(), NGHTTP2_SETTINGS);
    EXPECT_EQ(fresh.goaway, c.refused);
    EXPECT_EQ(fresh.goaway_code, c.refused ? uint32_t{NGHTTP2_INADEQUATE_SECURITY} : 0u);
    EXPECT_EQ(fresh_handler.requests.size(), c.refused ? 0u : 1u);
    EXPECT_EQ(fresh.replies[id].headers.count(":status"), c.refused ? 0u : 1u);
    // A session that was accepted stays open for more requests, so only the refused ones are
    // finished here.
    EXPECT_EQ((*session)->finished(), c.refused);
  }
}

TEST_F(H2SessionTest, FailsWithoutTheClientPrefaceAndSaysGoaway) {
  auto fed = server->feed("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_FALSE(fed);
  // After a failure even a further feed() reports an error, whatever its bytes are.
  EXPECT_FALSE(server->feed("more"));
  EXPECT_TRUE(server->going_away());
  std::string out(server->pending_output());
  server->consume_output(out.size());
  EXPECT_TRUE(server->finished());
  // SETTINGS and WINDOW_UPDATE, then GOAWAY (last stream 0, PROTOCOL_ERROR).
  ASSERT_GE(out.size(), 17u);
  // The GOAWAY has a 9-byte header and 8 bytes of payload (last stream, then error code), with no
  // debug data. The lengths passed to std::string below are needed because the literals contain
  // zero bytes.
  std::string goaway = out.substr(out.size() - 17);
  EXPECT_EQ(goaway.substr(0, 9), std::string("\0\0\x08\x07\0\0\0\0\0", 9));
  EXPECT_EQ(goaway.substr(9), std::string("\0\0\0\0\0\0\0\1", 8));
}

// A response held back by a zero window counts against the budget, and so does its
// request, kept for the access-log line until the stream closes.
TEST_F(H2SessionTest, RefusesStreamsBeyondTheBudgetAndThenSaysGoaway) {
  nghttp2_settings_entry zero_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
  nghttp2_submit_settings(client.session(), NGHTTP2_FLAG_NONE, &zero_window, 1);
  Fields large = {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/small"}};
  for (int i = 0; i < 15; ++i) large.emplace_back("x-big-" + std::to_string(i), std::string(65536 - 64, 'v'));
  int32_t small = client.request(large);
  client.exchange(*server);
  EXPECT_EQ(client.replies[small].headers[":status"], "200");
  EXPECT_GT(server->buffered_bytes(), 15u * 65472);
  EXPECT_LT(server->buffered_bytes(), 15u * 65536 + 1024);
  EXPECT_TRUE(server->has_unsent_data());

  std::vector<int32_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(client.get("/big"));
  client.exchange(*server);
  // /big answers 3 MiB: two fill the 4 MiB budget, the next 32 are refused, and
  // the 33rd ends the session.
  EXPECT_EQ(client.replies[ids[0]].headers[":status"], "200");
  EXPECT_EQ(client.replies[ids[1]].headers[":status"], "200");
  for (size_t i = 2; i < 2 + H2Session::max_refused_streams; ++i)
    EXPECT_EQ(client.replies[ids[i]].reset_code, NGHTTP2_REFUSED_STREAM) << i;
  EXPECT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway_code, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(client.goaway_last_stream, ids[2 + H2Session::max_refused_streams]);
  EXPECT_LE(server->buffered_bytes(), H2Session::buffered_budget + (3u << 20));
  EXPECT_EQ(handler.requests.size(), 3u);
}

TEST_F(H2SessionTest, EndsFloodsOfFramesThatMoveNothingForward) {
  auto frame = [](uint8_t type, uint8_t flags, uint32_t stream, std::string payload) {
    std::string out;
    // Numbers go out with the high byte first, and the cast keeps the low 8 bits of each shift: a
    // payload of 8 bytes gives 0, 0, 8.
    for (int shift : {16, 8, 0}) out += static_cast<char>(payload.size() >> shift);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>(stream >> shift);
    return out + payload;
  };
  struct Case {
    std::string name, frame;
  };
  // Each frame is valid, so it is the count alone that ends the session. PRIORITY and DATA name
  // stream 1, the /open request each case leaves unfinished, and the WINDOW_UPDATE adds 1 because
  // an increment of 0 is an error.
  const std::vector<Case> cases = {
      {"PING", frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'))},
      {"SETTINGS", frame(NGHTTP2_SETTINGS, 0, 0, "")},
      {"PRIORITY", frame(NGHTTP2_PRIORITY, 0, 1, std::string("\0\0\0\0\x10", 5))},
      {"empty DATA", frame(NGHTTP2_DATA, 0, 1, "")},
      {"WINDOW_UPDATE", frame(NGHTTP2_WINDOW_UPDATE, 0, 0, std::string("\0\0\0\1", 4))},
      {"unknown type", frame(0xfa, 0, 0, "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHandler fresh_handler;
    Client fresh;
    auto made = H2Session::create(fresh_handler, "192.0.2.7:40000", tls13, aes128_gcm_sha256);
    ASSERT_TRUE(made);
    H2Session& session = **made;
    fresh.get("/open", "POST", /*open=*/true);
    fresh.exchange(session);
    std::string flood;
    // 990 frames: the ten to spare leave room for idle frames the client itself sends, such as its
    // SETTINGS acknowledgement.
    for (unsigned i = 0; i < H2Session::max_idle_frames - 10; ++i) flood += c.frame;
    ASSERT_TRUE(session.feed(flood));
    EXPECT_FALSE(session.going_away());
    // The answers are thrown away, not passed to the client: it did not send this flood and would
    // treat an acknowledgement of SETTINGS it never sent as a protocol error.
    for (std::string_view acks; !(acks = session.pending_output()).empty();) session.consume_output(acks.size());
    // A request moves things forward and starts the count again.
    int32_t id = fresh.get("/between");
    fresh.exchange(session);
    EXPECT_EQ(fresh.replies[id].body, "hello /between");
    // 1,980 frames pass the limit of 1,000 even with the count started again, whereas a single
    // flood would not.
    EXPECT_FALSE(session.feed(flood + flood));
    EXPECT_TRUE(session.going_away());
    std::string out;
    for (std::string_view more; !(more = session.pending_output()).empty(); session.consume_output(more.size()))
      out += more;
    // Answers to the flood up to the limit, then GOAWAY ENHANCE_YOUR_CALM.
    ASSERT_GE(out.size(), 17u);
    EXPECT_EQ(out[out.size() - 17 + 3], NGHTTP2_GOAWAY);
    EXPECT_EQ(out.substr(out.size() - 4), std::string("\0\0\0\x0b", 4));
    // True although /open is still unanswered: after a failure, open streams do not keep the
    // session alive.
    EXPECT_TRUE(session.finished());
  }
}

// One frame as it goes on the wire, of any type and content.
std::string wire_frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  for (int shift : {16, 8, 0}) out += static_cast<char>(payload.size() >> shift);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(stream >> shift);
  return out.append(payload);
}

struct WireFrame {
  uint8_t type;
  int32_t stream;
  uint32_t code;  // of RST_STREAM and GOAWAY
  int32_t last;   // the last stream of a GOAWAY
};

// The frames of `bytes`, cut at their length fields.
std::vector<WireFrame> wire_frames(std::string_view bytes) {
  std::vector<WireFrame> frames;
  auto number = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  for (size_t at = 0; at + 9 <= bytes.size();) {
    size_t length = number(at, 3);
    uint8_t type = static_cast<uint8_t>(bytes[at + 3]);
    uint32_t code = type == NGHTTP2_RST_STREAM ? number(at + 9, 4) : type == NGHTTP2_GOAWAY ? number(at + 13, 4) : 0;
    int32_t last = type == NGHTTP2_GOAWAY ? static_cast<int32_t>(number(at + 9, 4) & 0x7fffffff) : 0;
    frames.push_back({type, static_cast<int32_t>(number(at + 5, 4) & 0x7fffffff), code, last});
    at += 9 + length;
  }
  return frames;
}

// RFC 9113 section 5.1 (h2spec http2/5.1/8, 9, 11 and 12): DATA or HEADERS on a
// stream the peer reset is a stream error, on a stream that both sides ended a
// connection error, both STREAM_CLOSED; on a stream we reset it is ignored.
TEST_F(H2SessionTest, AnswersFramesOnClosedStreamsByHowTheyClosed) {
  enum class Closing { peer_reset, both_ended, we_reset };
  enum class Answer { rst_stream, goaway, none };
  struct Case {
    std::string name;
    Closing closing;
    uint8_t type;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"DATA after the peer's RST_STREAM", Closing::peer_reset, NGHTTP2_DATA, Answer::rst_stream},
      {"HEADERS after the peer's RST_STREAM", Closing::peer_reset, NGHTTP2_HEADERS, Answer::rst_stream},
      {"DATA after END_STREAM", Closing::both_ended, NGHTTP2_DATA, Answer::goaway},
      {"HEADERS after END_STREAM", Closing::both_ended, NGHTTP2_HEADERS, Answer::goaway},
      {"DATA after our RST_STREAM", Closing::we_reset, NGHTTP2_DATA, Answer::none},
      {"HEADERS after our RST_STREAM", Closing::we_reset, NGHTTP2_HEADERS, Answer::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHandler fresh_handler;
    Client fresh;
    auto made = H2Session::create(fresh_handler, "192.0.2.7:40000", tls13, aes128_gcm_sha256);
    ASSERT_TRUE(made);
    H2Session& session = **made;
    int32_t id = fresh.get("/closing", c.closing == Closing::both_ended ? "GET" : "POST",
                           /*open=*/c.closing != Closing::both_ended);
    fresh.exchange(session);
    if (c.closing == Closing::peer_reset)
      nghttp2_submit_rst_stream(fresh.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    if (c.closing == Closing::we_reset)
      session.reset_incomplete_requests(H2Session::Clock::now() + std::chrono::seconds(1));
    fresh.exchange(session);
    ASSERT_EQ(session.open_streams(), 0u);

    // The client's library sends nothing on a closed stream: the frame is made by hand.
    std::string late = c.type == NGHTTP2_DATA
                           ? wire_frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, id, "late")
                           : wire_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, id,
                                        "\x82\x87\x84\x01\x01"
                                        "a");
    auto fed = session.feed(late);
    EXPECT_EQ(bool(fed), c.answer != Answer::goaway);
    std::vector<WireFrame> out = wire_frames(in_flight(session));
    auto has = [&](uint8_t type, int32_t stream, uint32_t code) {
      return std::any_of(out.begin(), out.end(),
                         [&](const WireFrame& f) { return f.type == type && f.stream == stream && f.code == code; });
    };
    EXPECT_EQ(has(NGHTTP2_RST_STREAM, id, NGHTTP2_STREAM_CLOSED), c.answer == Answer::rst_stream);
    EXPECT_EQ(has(NGHTTP2_GOAWAY, 0, NGHTTP2_STREAM_CLOSED), c.answer == Answer::goaway);
    EXPECT_EQ(out.size(), c.answer == Answer::none ? 0u : 1u);
    EXPECT_EQ(fresh_handler.requests.size(), c.closing == Closing::both_ended ? 1u : 0u);
  }
}

// Rapid reset: each stream is answered and then reset by the peer. The 1001st reset
// ends the session with GOAWAY ENHANCE_YOUR_CALM naming the last stream served, and
// the pairs read with it are not served (libnghttp2's own limit said INTERNAL_ERROR
// and served them all).
TEST_F(H2SessionTest, EndsRapidResetsAndServesNothingAfterTheGoaway) {
  client.exchange(*server);
  std::string pairs;
  for (uint32_t i = 0; i < 1200; ++i) {
    uint32_t id = 2 * i + 1;
    pairs += wire_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, id,
                        "\x82\x87\x84\x01\x01"
                        "a");
    pairs += wire_frame(NGHTTP2_RST_STREAM, 0, id, std::string("\0\0\0\x08", 4));
  }
  EXPECT_FALSE(server->feed(pairs));
  std::vector<WireFrame> out = wire_frames(in_flight(*server));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().type, NGHTTP2_GOAWAY);
  EXPECT_EQ(out.back().code, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(out.back().last, 2001);
  EXPECT_EQ(handler.requests.size(), 1001u);
  EXPECT_EQ(server->limit_exceeded(), "stream resets beyond 1000 at once and 33 a second");
}

// The final GOAWAY of a shutdown goes out when the PING's answer comes: a stream
// read after it in the same input is not served, and nothing is sent for it.
TEST_F(H2SessionTest, RefusesStreamsAfterTheOneTheGoawayNames) {
  int32_t early = client.get("/early");
  client.exchange(*server);
  server->shutdown(true);
  std::vector<WireFrame> notice = wire_frames(in_flight(*server));
  ASSERT_EQ(notice.size(), 2u);  // GOAWAY and PING
  std::string ping_ack = wire_frame(NGHTTP2_PING, NGHTTP2_FLAG_ACK, 0, std::string(8, '\0'));
  std::string late = wire_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, early + 2,
                                "\x82\x87\x84\x01\x01"
                                "a");
  EXPECT_TRUE(server->feed(ping_ack + late));
  std::vector<WireFrame> out = wire_frames(in_flight(*server));
  auto goaway = std::find_if(out.begin(), out.end(), [](const WireFrame& f) { return f.type == NGHTTP2_GOAWAY; });
  ASSERT_NE(goaway, out.end());
  EXPECT_EQ(goaway->last, early);
  EXPECT_EQ(handler.requests.size(), 1u);
  EXPECT_FALSE(std::any_of(out.begin(), out.end(), [&](const WireFrame& f) { return f.stream == early + 2; }));
  EXPECT_TRUE(server->limit_exceeded().empty());
}

// The handler hears of a response's write when its stream closes: once its last
// frame has been sent, or when a reset or the connection's end cut it short, with
// the DATA bytes that went out.
TEST_F(H2SessionTest, ReportsEachWriteWhenItsStreamCloses) {
  using Write = RecordingHandler::Write;
  int32_t id = client.get("/sent");
  client.exchange(*server);
  EXPECT_EQ(handler.writes, (std::vector<Write>{{"/sent", 11, ""}}));

  // Answered and closed, but its frames not sent yet.
  handler.writes.clear();
  std::string request = wire_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, id + 2,
                                   "\x82\x87\x84\x01\x01"
                                   "a");
  ASSERT_TRUE(server->feed(request));
  std::string_view out = server->pending_output();
  EXPECT_TRUE(handler.writes.empty());
  server->consume_output(out.size() - 1);
  EXPECT_TRUE(handler.writes.empty());
  server->consume_output(1);
  EXPECT_EQ(handler.writes, (std::vector<Write>{{"/", 7, ""}}));

  // Rapid reset: answered, then reset before anything went out.
  handler.writes.clear();
  ASSERT_TRUE(server->feed(wire_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, id + 4,
                                      "\x82\x87\x84\x01\x01"
                                      "a") +
                           wire_frame(NGHTTP2_RST_STREAM, 0, id + 4, std::string("\0\0\0\x08", 4))));
  EXPECT_EQ(handler.writes, (std::vector<Write>{{"/", 0, "http2: stream 5 reset by peer: CANCEL"}}));
}

TEST_F(H2SessionTest, ReportsTheBytesSentWhenTheConnectionEnds) {
  using Write = RecordingHandler::Write;
  nghttp2_settings_entry small_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1000};
  nghttp2_submit_settings(client.session(), NGHTTP2_FLAG_NONE, &small_window, 1);
  client.exchange(*server);
  client.get("/big");
  client.get("/small");
  // The server's frames are sent but never reach the client, which so sends no
  // WINDOW_UPDATE: /small goes out, and 1000 bytes of /big.
  std::string requests;
  const uint8_t* data = nullptr;
  for (ssize_t n; (n = nghttp2_session_mem_send(client.session(), &data)) > 0;) requests.append((const char*)data, n);
  ASSERT_TRUE(server->feed(requests));
  in_flight(*server);
  EXPECT_EQ(handler.writes, (std::vector<Write>{{"/small", 12, ""}}));
  EXPECT_TRUE(server->has_unsent_data());
  server->end("write tcp 192.0.2.1:443->192.0.2.7:40000: i/o timeout");
  EXPECT_EQ(handler.writes,
            (std::vector<Write>{{"/small", 12, ""},
                                {"/big", 1000, "write tcp 192.0.2.1:443->192.0.2.7:40000: i/o timeout"}}));
  server.reset();  // reports nothing twice
  EXPECT_EQ(handler.writes.size(), 2u);
}

// Once every stream is closed the session holds nothing for its peer and no answer
// waits, which the driver's write deadline and idle parking go by: streams answered
// in full (a body the peer's window lets out in pieces among them), and one that
// the peer resets while its window holds the answer back.
TEST_F(H2SessionTest, HoldsNothingOnceEveryStreamIsClosed) {
  auto holds_nothing = [this] {
    EXPECT_EQ(server->open_streams(), 0u);
    EXPECT_EQ(server->buffered_bytes(), 0u);
    EXPECT_FALSE(server->has_unsent_data());
  };
  int32_t small = client.get("/small"), big = client.get("/big");
  client.exchange(*server);
  EXPECT_EQ(client.replies[small].body, "hello /small");
  EXPECT_EQ(client.replies[big].body.size(), 3u << 20);
  holds_nothing();

  nghttp2_settings_entry zero_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
  nghttp2_submit_settings(client.session(), NGHTTP2_FLAG_NONE, &zero_window, 1);
  int32_t held = client.get("/big");
  client.exchange(*server);
  EXPECT_TRUE(server->has_unsent_data());
  nghttp2_submit_rst_stream(client.session(), NGHTTP2_FLAG_NONE, held, NGHTTP2_CANCEL);
  client.exchange(*server);
  holds_nothing();
}

TEST_F(H2SessionTest, ResetsRequestsNotCompleteByTheirDeadline) {
  int32_t open = client.get("/open", "POST", /*open=*/true);
  client.exchange(*server);
  EXPECT_EQ(server->reset_incomplete_requests(H2Session::Clock::now() - std::chrono::seconds(10)), 0u);
  // A time in the future covers the stream just opened, so the test needs no waiting; the call
  // above, with a time before it was opened, leaves it alone.
  EXPECT_EQ(server->reset_incomplete_requests(H2Session::Clock::now() + std::chrono::seconds(1)), 1u);
  client.exchange(*server);
  EXPECT_EQ(client.replies[open].reset_code, NGHTTP2_CANCEL);
  EXPECT_EQ(server->open_streams(), 0u);
  int32_t next = client.get("/next");
  client.exchange(*server);
  EXPECT_EQ(client.replies[next].body, "hello /next");
}

}  // namespace
}  // namespace http

namespace http {
namespace {

// Holds the requests for "/later/..." (Handler::defer) and keeps their Resumes.
class DeferringHandler : public RecordingHandler {
 public:
  bool defer(Request& request, Resumer& later) override {
    if (!request.path.starts_with("/later/")) return false;
    resumes[request.path] = later.resume_later();
    return true;
  }
  bool may_defer() const noexcept override { return true; }
  std::map<std::string, Resume> resumes;
};

TEST(H2SessionDeferral, AnswersAResumedStreamAndNothingForOneGoneMeanwhile) {
  DeferringHandler handler;
  auto created = H2Session::create(handler, "192.0.2.7:40000", tls13, aes128_gcm_sha256);
  ASSERT_TRUE(created);
  std::unique_ptr<H2Session> server = std::move(*created);
  int woken = 0;
  server->set_output_ready([&](bool) { ++woken; });
  Client client;
  const int32_t a = client.get("/later/a"), b = client.get("/later/b"), now = client.get("/now");
  client.exchange(*server);
  EXPECT_EQ(client.replies[now].body, "hello /now");  // not held up by the deferred ones
  EXPECT_EQ(handler.requests.size(), 1u);
  EXPECT_EQ(server->open_streams(), 2u);
  ASSERT_EQ(handler.resumes.size(), 2u);

  nghttp2_submit_rst_stream(client.session(), NGHTTP2_FLAG_NONE, b, NGHTTP2_CANCEL);
  client.exchange(*server);
  handler.resumes["/later/b"](HostName{"b.example", true});  // its stream is gone
  EXPECT_EQ(woken, 0);
  handler.resumes["/later/a"](HostName{"a.example", true});
  EXPECT_EQ(woken, 1);
  client.exchange(*server);
  ASSERT_EQ(handler.requests.size(), 2u);
  EXPECT_EQ(handler.requests[1].path, "/later/a");
  ASSERT_TRUE(handler.requests[1].host_name);
  EXPECT_EQ(handler.requests[1].host_name->name, "a.example");
  EXPECT_EQ(client.replies[a].body, "hello /later/a");
  EXPECT_TRUE(client.replies[b].body.empty());

  // A Resume that comes after its session has gone does nothing.
  const int32_t c = client.get("/later/c");
  client.exchange(*server);
  ASSERT_NE(c, 0);
  server.reset();
  handler.resumes["/later/c"](HostName{});
  EXPECT_EQ(handler.requests.size(), 2u);
}

}  // namespace
}  // namespace http
