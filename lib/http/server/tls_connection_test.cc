/*
 * Tests the TLS listener over loopback: a real Server runs on a thread of its own while curl,
 * openssl s_client, nghttp, a raw TCP client and a small HTTP/2 client talk to it. A test calls
 * start(), which returns once the port is known, and TearDown() shuts the server down and joins
 * the thread. That thread writes result_ when serve_tls returns, so a test must join it before
 * reading the result. Log checks point descriptor 2 at a file and poll that file, since the server
 * logs from other threads.
 */
#include "lib/http/server/tls_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "lib/http/server/server.h"
#include "lib/http/server/test_client.h"
#include "lib/http/tls/test_pki.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Echoes the protocol and path as the server parsed them, so a response body shows which protocol
// served the request.
class ProtoHandler final : public Handler {
 public:
  void serve(Request& r, Response& w) override {
    w.set_header("Content-Type", "text/plain; charset=utf-8");
    w.body = r.proto + " " + r.path;
  }
};

// Sends standard error to a file while it lives, so the server's log lines can be read.
class StderrFile {
 public:
  // saved_ is duplicated in the initializer list, before the body replaces descriptor 2. The
  // redirection holds for the whole process, server threads included.
  explicit StderrFile(std::string path) : path_(std::move(path)), saved_(::dup(2)) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // As a local of the test body this runs before TearDown(), so lines logged during the final
  // shutdown go to the real standard error.
  ~StderrFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  // Waits up to `limit` for `text` to be logged; returns everything logged.
  std::string wait_for(const std::string& text, std::chrono::milliseconds limit = 3s) const {
    auto deadline = Clock::now() + limit;
    for (;;) {
      // A fresh stream each round: inserting an empty file sets its failbit, which would block
      // later inserts.
      std::ostringstream all;
      all << std::ifstream(path_).rdbuf();
      // After the limit the log comes back without the text, so callers search the result
      // themselves. An empty text matches at once, which makes wait_for("", 0ms) a plain dump of
      // the log.
      if (all.str().find(text) != std::string::npos || Clock::now() > deadline) return all.str();
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  std::string path_;
  int saved_;
};

// Runs `command` under a time limit; returns its standard output and error.
std::string run(const std::string& command) {
  std::string out;
  // With /dev/null as input, s_client meets the end of its input and quits after the handshake
  // instead of waiting for typing. The exit status is dropped; tests judge by the output, which is
  // empty if popen fails.
  if (FILE* pipe = ::popen(("timeout 20 " + command + " 2>&1 </dev/null").c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// A blocking HTTP/2 client over TLS (ALPN "h2"), libnghttp2 for the frames.
class H2TlsClient {
 public:
  // `tls12_ciphers`, when given, limits the client to TLS 1.2 with those suites.
  explicit H2TlsClient(std::uint16_t port, const char* tls12_ciphers = nullptr) {
    // Each early return below leaves ready_ false, so a test checks ready() before using the
    // client.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds the reads of the blocking SSL_connect; after it the socket becomes non-blocking and
    // pump_until() does the waiting.
    timeval five{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    // ALPN's wire form is a length byte before each name: 2, 'h', '2' makes three bytes.
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    if (tls12_ciphers) {
      // The cipher list governs TLS 1.2 and below only; without this cap TLS 1.3 could be
      // negotiated with a suite of its own.
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx_, tls12_ciphers);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &data_chunk);
    // The session copies the callbacks, so they can be deleted at once. It keeps `this` for them,
    // so the client must stay at its address.
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    // Only queued here; the first pump_until() sends it after the client preface.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    ready_ = true;
  }
  // SSL_set_fd does not pass ownership of the descriptor, so it is closed separately, last. After
  // an early return the pointers are null, which these free functions accept.
  ~H2TlsClient() {
    nghttp2_session_del(session_);
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool ready() const { return ready_; }

  // Opens a GET stream; its request ends with the headers when `end` is set.
  int32_t open_stream(const std::string& path, bool end = false) {
    const std::string fields[][2] = {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", path}};
    std::vector<nghttp2_nv> nv;
    for (const auto& f : fields)
      nv.push_back({(uint8_t*)f[0].data(), (uint8_t*)f[1].data(), f[0].size(), f[1].size(), NGHTTP2_NV_FLAG_NONE});
    // Stream id -1 lets nghttp2 pick the next id, which it returns. The names and values are
    // copied, so the local fields may go; nothing is sent before the next pump_until().
    return nghttp2_submit_headers(session_, end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, -1, nullptr, nv.data(),
                                  nv.size(), nullptr);
  }
  void end_stream(int32_t id) {
    nghttp2_data_provider none{};
    none.read_callback = [](nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t* flags, nghttp2_data_source*,
                            void*) -> ssize_t {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // Zero bytes with the EOF flag produce an empty DATA frame, which carries END_STREAM and so
      // ends the request without a body.
      return 0;
    };
    nghttp2_submit_data(session_, NGHTTP2_FLAG_END_STREAM, id, &none);
  }

  // Sends and receives until `done()`, the server's close, or `limit`.
  void pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    for (auto deadline = Clock::now() + limit; !done() && !closed && Clock::now() < deadline;) {
      const uint8_t* data = nullptr;
      // Flushed on every round, because received frames can queue replies such as SETTINGS and
      // PING acknowledgements.
      for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;)
        if (SSL_write(ssl_, data, static_cast<int>(n)) <= 0) closed = true;
      pollfd p{fd_, POLLIN, 0};
      // Bytes that OpenSSL has already taken from the socket would not wake poll(), so they are
      // checked first. The 20 ms slices let the loop look at done() and the deadline again.
      if (!SSL_has_pending(ssl_) && ::poll(&p, 1, 20) <= 0) continue;
      char buffer[16384];
      int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) {
        nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buffer), static_cast<size_t>(n));
      } else if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) {
        // WANT_READ means only that no full record has arrived yet; any other result, a clean TLS
        // close included, ends the connection.
        closed = true;
        closed_at = Clock::now();
      }
    }
  }

  bool goaway = false, closed = false;
  uint32_t goaway_code = 0;
  // -1 until a GOAWAY arrives; a later GOAWAY overwrites the values of an earlier one.
  int32_t goaway_last_stream = -1;
  Clock::time_point closed_at;
  std::map<int32_t, std::string> bodies;
  std::map<int32_t, bool> ended;

 private:
  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<H2TlsClient*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self.goaway = true;
      self.goaway_code = frame->goaway.error_code;
      self.goaway_last_stream = frame->goaway.last_stream_id;
    }
    // ACK on SETTINGS and PING shares this flag's bit, so ended[0] may be set too; requests never
    // use stream 0.
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self.ended[frame->hd.stream_id] = true;
    return 0;
  }
  static int data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* user) {
    static_cast<H2TlsClient*>(user)->bodies[id].append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  bool ready_ = false;
};

class TlsListenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new test::Pki;
    // The key has to be EC: the cipher suite test offers ECDHE-ECDSA suites, which need a
    // certificate with such a key.
    pki_->key("server.key", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    pki_->cert("server.crt", "server.key");
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // Serves TLS on a free loopback port with `timeout` as read, write and idle timeout.
  void start(std::chrono::milliseconds timeout = 10s, const std::string& cert = "server.crt") {
    ServerSettings settings;
    settings.address = "127.0.0.1:0";
    settings.read_timeout = settings.write_timeout = timeout;
    // A second start() in one test replaces the server, so the test must shut down and join first:
    // assigning to a std::thread that is still joinable terminates the process.
    server_ = std::make_unique<Server>(pool_, settings, handler_);
    // `cert` is captured by value because start() returns while the thread may still be using it.
    thread_ = std::thread([this, cert] { result_ = server_->serve_tls(pki_->path(cert), pki_->path("server.key")); });
    port_ = server_->wait_until_listening();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    // Shutdown comes before the join, as serve_tls otherwise keeps running; some tests have joined
    // already, hence the joinable() check.
    if (server_) (void)server_->shutdown();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string connect_arg() const { return "-connect 127.0.0.1:" + std::to_string(port_); }

  static inline test::Pki* pki_ = nullptr;
  ProtoHandler handler_;
  // Declared before server_, as is handler_, so both outlive the server built from them.
  WorkerPool pool_{2};
  std::unique_ptr<Server> server_;
  std::thread thread_;
  base::Result<void> result_;
  std::uint16_t port_ = 0;
};

// Binary headers are built with an explicit length because they contain zero bytes. Their second
// and third bytes form the version: 03 01 gives 0x0301, below the limit of 0x1000, while 10 00
// gives exactly 0x1000 and is refused.
TEST(FirstRecordTest, TellsTlsFromPlainHttp) {
  const struct {
    std::string header;
    FirstRecord want;
  } cases[] = {
      {std::string("\x16\x03\x01\x02\x00", 5), FirstRecord::tls},
      {std::string("\x15\x03\x03\x00\x02", 5), FirstRecord::tls},
      {std::string("\x16\x10\x00\x00\x01", 5), FirstRecord::other},  // version 16.0
      {std::string("\x17\x03\x03\x00\x01", 5), FirstRecord::other},  // application data first
      {"GET /", FirstRecord::http},
      {"HEAD ", FirstRecord::http},
      {"POST ", FirstRecord::http},
      {"PUT /", FirstRecord::http},
      {"OPTIO", FirstRecord::http},
      {"GET x", FirstRecord::other},
      {"DELET", FirstRecord::other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_first_record(c.header), c.want) << c.header;
}

TEST_F(TlsListenerTest, CurlGetsHttp2OrHttp11) {
  start();
  // The body gives the server's view of the protocol and curl's %{http_version} the client's. The
  // path arrives decoded and without its query.
  EXPECT_EQ(run("curl -sk --http2 -w ' %{http_version}' " + url("/a%20b?q=1")), "HTTP/2.0 /a b 2");
  EXPECT_EQ(run("curl -sk --http1.1 -w ' %{http_version}' " + url("/x")), "HTTP/1.1 /x 1.1");
}

TEST_F(TlsListenerTest, AlpnChoosesTheProtocolOrFailsTheHandshake) {
  StderrFile log(pki_->path("alpn.log"));
  start();
  EXPECT_NE(run("openssl s_client " + connect_arg() + " -alpn h2,http/1.1").find("ALPN protocol: h2"),
            std::string::npos);
  EXPECT_NE(run("openssl s_client " + connect_arg() + " -alpn http/1.1").find("ALPN protocol: http/1.1"),
            std::string::npos);
  // Offering no ALPN at all is accepted; only an offer without a common protocol, as below, fails
  // the handshake.
  EXPECT_NE(run("openssl s_client " + connect_arg()).find("No ALPN negotiated"), std::string::npos);
  std::string refused = run("openssl s_client " + connect_arg() + " -alpn spdy/3");
  EXPECT_NE(refused.find("no application protocol"), std::string::npos) << refused;
  // The client's port is unknown here, so the wait is for the fixed part of the line.
  std::string logged = log.wait_for("http: TLS handshake error from 127.0.0.1:");
  EXPECT_NE(logged.find(": no application protocol\n"), std::string::npos) << logged;
}

TEST_F(TlsListenerTest, NghttpSeesTheSettingsAndConcurrentStreams) {
  start();
  std::string out = run("nghttp -nv " + url("/1") + " " + url("/2") + " " + url("/3"));
  // 983041 raises the connection window from HTTP/2's initial 65535 to 1048576, the same size as
  // the stream window.
  for (const char* want : {"SETTINGS_MAX_CONCURRENT_STREAMS(0x03):250", "SETTINGS_MAX_FRAME_SIZE(0x05):1048576",
                           "SETTINGS_INITIAL_WINDOW_SIZE(0x04):1048576", "SETTINGS_MAX_HEADER_LIST_SIZE(0x06):1048896",
                           "window_size_increment=983041"})
    EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
  size_t answered = 0;
  for (size_t at = 0; (at = out.find(":status: 200", at)) != std::string::npos; ++at) ++answered;
  EXPECT_EQ(answered, 3u) << out;
}

TEST_F(TlsListenerTest, AnswersPlainHttpWithTheFixedText) {
  start();
  testing::RawClient plain("127.0.0.1", port_);
  plain.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // The answer carries no Content-Length, so the close marks its end; comparing everything read
  // also catches extra bytes.
  EXPECT_EQ(plain.read_until_close(), http_to_https_answer);
  EXPECT_TRUE(plain.closed());
}

TEST_F(TlsListenerTest, LogsFailedHandshakes) {
  StderrFile log(pki_->path("handshake.log"));
  start(800ms);
  const std::string prefix = "http: TLS handshake error from 127.0.0.1:";

  testing::RawClient garbage("127.0.0.1", port_);
  // At least five bytes are needed, or the server would go on waiting for a full record header.
  garbage.send("hello, server\r\n");
  EXPECT_EQ(garbage.read_until_close(), "");
  // The client's own port tells its log line from those of the other connections in this test.
  std::string p = std::to_string(garbage.local_port());
  EXPECT_NE(log.wait_for(p + ": tls").find(prefix + p + ": tls: first record does not look like a TLS handshake\n"),
            std::string::npos);

  testing::RawClient quitter("127.0.0.1", port_);
  // Three of the five header bytes and then the end of input make the server's read fail with end
  // of file.
  quitter.send(std::string("\x16\x03\x01", 3));
  quitter.close_write();
  EXPECT_EQ(quitter.read_until_close(), "");
  p = std::to_string(quitter.local_port());
  EXPECT_NE(log.wait_for(p + ": EOF").find(prefix + p + ": EOF\n"), std::string::npos);

  testing::RawClient silent("127.0.0.1", port_);
  auto began = Clock::now();
  EXPECT_EQ(silent.read_until_close(3s), "");
  EXPECT_TRUE(silent.closed());
  // Slightly under the 800 ms timeout, because the server counts from acceptance, which may come
  // before `began`.
  EXPECT_GE(Clock::now() - began, 700ms);
  p = std::to_string(silent.local_port());
  std::string timeout_line =
      prefix + p + ": read tcp 127.0.0.1:" + std::to_string(port_) + "->127.0.0.1:" + p + ": i/o timeout\n";
  EXPECT_NE(log.wait_for(timeout_line).find(timeout_line), std::string::npos) << log.wait_for("", 0ms);
}

TEST_F(TlsListenerTest, ShutdownSendsGoawayFinishesTheOpenStreamAndClosesASecondLater) {
  start();
  H2TlsClient client(port_);
  ASSERT_TRUE(client.ready());
  int32_t id = client.open_stream("/open");
  // The condition is never true, so this pumps for the full 200 ms, letting the request headers
  // reach the server before the shutdown starts.
  client.pump_until([] { return false; }, 200ms);

  // Runs beside the test thread, which must keep pumping so that the client answers the server's
  // frames.
  std::thread stopper([this] { (void)server_->shutdown(); });
  // The final GOAWAY follows the notice once the client has answered its PING.
  client.pump_until([&] { return client.goaway && client.goaway_last_stream != 0x7fffffff; });
  EXPECT_EQ(client.goaway_code, NGHTTP2_NO_ERROR);
  // Naming the open stream as the last one tells the client that it will still be served.
  EXPECT_EQ(client.goaway_last_stream, id);

  client.end_stream(id);
  client.pump_until([&] { return client.ended[id]; });
  EXPECT_EQ(client.bodies[id], "HTTP/2.0 /open");
  auto answered = Clock::now();
  client.pump_until([] { return false; }, 3s);
  EXPECT_TRUE(client.closed);
  // The server's pause of one second may begin a little before the client sees the answer, hence
  // 900 ms.
  EXPECT_GE(client.closed_at - answered, 900ms);
  EXPECT_LE(client.closed_at - answered, 2s);
  stopper.join();
  thread_.join();
  // serve_tls reports even a requested shutdown as an error, the one is_server_closed()
  // recognizes.
  ASSERT_FALSE(result_);
  EXPECT_TRUE(is_server_closed(result_.error()));
}

TEST_F(TlsListenerTest, IdleHttp2ConnectionGetsGoawayAndIsClosed) {
  start(500ms);
  H2TlsClient client(port_);
  ASSERT_TRUE(client.ready());
  auto began = Clock::now();
  // No request is opened; the client only sends its preface and SETTINGS and acknowledges the
  // server's frames.
  client.pump_until([&] { return client.closed; }, 4s);
  EXPECT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway_code, NGHTTP2_NO_ERROR);
  EXPECT_TRUE(client.closed);
  EXPECT_GE(client.closed_at - began, 1400ms);  // 0.5 s idle, then the 1 s pause
}

TEST_F(TlsListenerTest, RefusesHttp2OverACipherSuiteItForbids) {
  start();
  H2TlsClient cbc(port_, "ECDHE-ECDSA-AES128-SHA");
  // The TLS handshake succeeds with this CBC suite; the refusal comes afterwards, as an HTTP/2
  // GOAWAY.
  ASSERT_TRUE(cbc.ready());
  cbc.pump_until([&] { return cbc.goaway; });
  EXPECT_EQ(cbc.goaway_code, NGHTTP2_INADEQUATE_SECURITY);

  // The same key exchange with an AEAD cipher is served, so the cipher alone makes the difference.
  H2TlsClient gcm(port_, "ECDHE-ECDSA-AES128-GCM-SHA256");
  ASSERT_TRUE(gcm.ready());
  int32_t id = gcm.open_stream("/ok", /*end=*/true);
  gcm.pump_until([&] { return gcm.ended[id]; });
  EXPECT_EQ(gcm.bodies[id], "HTTP/2.0 /ok");
  EXPECT_FALSE(gcm.goaway);
}

TEST_F(TlsListenerTest, ListensFirstThenFailsOnTheKeyPairAndClosesTheSocket) {
  // start() asserts a nonzero port, which shows that listening came before the key pair was
  // loaded.
  start(10s, "missing.crt");
  // No shutdown is needed: serve_tls returns by itself with the load error.
  thread_.join();
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().message, "open " + pki_->path("missing.crt") + ": no such file or directory");
  testing::RawClient late("127.0.0.1", port_);
  EXPECT_FALSE(late.connected());
}

TEST_F(TlsListenerTest, ReadsTheKeyPairAnewAtEveryStart) {
  pki_->write("server.crt.first", pki_->read("server.crt"));
  // Made from the same key, so server.key fits both certificates and only the subject differs.
  pki_->openssl("req -x509 -new -key server.key -out renewed.crt -days 2 -subj /CN=renewed");
  for (const char* cert : {"server.crt.first", "renewed.crt"}) {
    // The path stays the same over both rounds while its content changes, so a certificate kept
    // from the first start would show up in the second.
    pki_->write("current.crt", pki_->read(cert));
    start(10s, "current.crt");
    std::string out = run("openssl s_client " + connect_arg());
    bool renewed = std::string_view(cert) == "renewed.crt";
    EXPECT_EQ(out.find("CN = renewed") != std::string::npos, renewed) << out;
    (void)server_->shutdown();
    // Leaves thread_ free for the next round's start().
    thread_.join();
  }
}

}  // namespace
}  // namespace http
