/*
 * Runs real servers on loopback sockets and talks to them with raw bytes, so that answers, timing
 * and closing are seen as a client sees them. Most tests build a Running, which serves on a thread
 * of its own while the test thread plays the client and calls shutdown() or hand_over().
 * EchoHandler writes the parsed request into the body, where the tests look for it, and can hold a
 * worker until released. The last tests cover running out of descriptors, in a child process, and
 * what the observer is told.
 */
#include "lib/http/server/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/server/test_client.h"

namespace {

using namespace std::chrono_literals;
using http::testing::RawClient;
using Clock = std::chrono::steady_clock;

// Answers with what it received, one field a line; "/hold" waits until released,
// "/big" answers 16 MiB.
class EchoHandler final : public http::Handler {
 public:
  void serve(http::Request& r, http::Response& w) override {
    if (r.path == "/hold") {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      // Blocks the worker's thread, not just this connection, so with one worker nothing else runs
      // on the pool. released_ is never reset: after release() a later "/hold" passes at once.
      changed_.wait(lock, [this] { return released_; });
    }
    w.headers.emplace_back("Content-Type", "text/plain");
    if (r.path == "/big") {
      w.body.assign(16 << 20, 'b');
      return;
    }
    w.body = r.method + "|" + r.target + "|" + r.path + "|" + r.raw_query + "|" + r.proto + "|" + r.host + "|" +
             r.remote_addr + "\n";
    // A header with several values gives a line for each, such as "X-A: 1" and "X-A: 2".
    for (const auto& [name, values] : r.headers)
      for (const auto& v : values) w.body += name + ": " + v + "\n";
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, released_ = false;
};

// Port 0 lets the kernel pick a free port, which wait_until_listening() then reports; tests need
// no fixed port.
http::ServerSettings settings(std::string address = "127.0.0.1:0", std::chrono::milliseconds read = 10s) {
  http::ServerSettings s;
  s.address = std::move(address);
  s.read_timeout = read;
  return s;
}

// A server serving on its own thread, shut down at the end of the scope.
struct Running {
  explicit Running(http::ServerSettings s, std::size_t workers = 2)
      : pool(workers), server(pool, std::move(s), handler) {
    // Started in the body, when every member is initialized: `result` and `port` are declared
    // after `thread`, and their initializers would otherwise race with serve().
    thread = std::thread([this] { result = server.serve(); });
    port = server.wait_until_listening();
  }
  // shutdown() makes serve() return, so the join ends. A test may have joined already, and
  // destroying a thread that is still joinable would terminate the program.
  ~Running() {
    (void)server.shutdown();
    if (thread.joinable()) thread.join();
  }
  // The server keeps references to the handler and the pool, so both are declared before it and
  // destroyed after it.
  EchoHandler handler;
  http::WorkerPool pool;
  http::Server server;
  std::thread thread;
  base::Result<void> result;
  std::uint16_t port = 0;
};

// Creating an IPv6 socket can succeed on a host that has no ::1 address, so a connection is tried
// as well.
bool ipv6_loopback_available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  ::close(fd);
  RawClient probe("::1", 1);  // refused (not EADDRNOTAVAIL) when ::1 exists
  return probe.connect_error() == ECONNREFUSED;
}

// Begins with the line break that ends the status line and finishes with the empty line before the
// body.
const std::string error_headers = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The cause stands in the status line and again in the body: "HTTP/1.1 400 Bad Request: too many
// Host headers" comes with the body "400 Bad Request: too many Host headers".
std::string named(const std::string& status, const std::string& cause) {
  return "HTTP/1.1 " + status + ": " + cause + error_headers + status + ": " + cause;
}

// Each answer is compared up to the close, so anything extra fails. In the first case a good
// request follows the bad one and must get no answer.
TEST(Server, RawAnswers) {
  const std::string plain = "HTTP/1.1 400 Bad Request" + error_headers + "400 Bad Request";
  const struct {
    std::string request;
    std::string want;
    bool half_close;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
       named("400 Bad Request", "missing required Host header"), false},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", named("400 Bad Request", "too many Host headers"), false},
      {"GET / HTTP/1.1\r\nHost: a<b\r\n\r\n", named("400 Bad Request", "malformed Host header"), false},
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Name: 1\r\n\r\n", named("400 Bad Request", "invalid header name"), false},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: \x01\r\n\r\n", named("400 Bad Request", "invalid header value"), false},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", named("505 HTTP Version Not Supported", "unsupported protocol version"),
       false},
      {"GET / HTTP/3.1\r\n\r\n", named("505 HTTP Version Not Supported", "unsupported protocol version"), false},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" + error_headers + "Unsupported transfer encoding", false},
      {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", plain, false},
      {"GET / HTTP/1.1\r\nHost: h\r\nno colon\r\n\r\n", plain, false},
      {"hello\r\n\r\n", plain, false},
      {"GET / HTTP/1.1\r\nHost: h\r\n", plain, true},  // the head cut short by the client
      {"", "", true},                                  // a client that says nothing gets nothing
  };
  Running r(settings());
  for (const auto& c : cases) {
    RawClient client("127.0.0.1", r.port);
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    // Ends the client's sending side only: the server sees the end of input, and its answer can
    // still be read.
    if (c.half_close) client.close_write();
    EXPECT_EQ(client.read_until_close(), c.want) << c.request;
    EXPECT_TRUE(client.closed()) << c.request;
  }
}

TEST(Server, HeaderLimit) {
  Running r(settings());
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: ";
  RawClient fits("127.0.0.1", r.port);
  // The 4 is the closing "\r\n\r\n", so the head is exactly 1048576 bytes, the default
  // max_header_bytes, and is accepted.
  fits.send(start + std::string((1 << 20) - start.size() - 4, 'a') + "\r\n\r\n");
  EXPECT_EQ(fits.read_response().substr(0, 15), "HTTP/1.1 200 OK");

  RawClient large("127.0.0.1", r.port);
  // Subtracting 3 instead of 4 makes the head 1048577 bytes, one over the limit.
  large.send(start + std::string((1 << 20) - start.size() - 3, 'a') + "\r\n\r\n");
  EXPECT_EQ(large.read_until_close(),
            "HTTP/1.1 431 Request Header Fields Too Large" + error_headers + "431 Request Header Fields Too Large");
  EXPECT_TRUE(large.closed());
}

TEST(Server, FillsTheRequestAndShowsThePeer) {
  const struct {
    const char *listen, *client, *peer;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1", "127.0.0.1:"},
      {"[::1]:0", "::1", "[::1]:"},
      {":0", "127.0.0.1", "127.0.0.1:"},  // an IPv4 peer of a dual-stack socket
      {":0", "::1", "[::1]:"},
  };
  bool v6 = ipv6_loopback_available();
  for (const auto& c : cases) {
    // The string_view makes this a comparison of text; two const char* would be compared as
    // pointers.
    if (std::string_view(c.client) == "::1" && !v6) continue;
    Running r(settings(c.listen));
    RawClient client(c.client, r.port);
    ASSERT_TRUE(client.connected()) << c.listen;
    // Shows the parsing at work: %20 is decoded in the path but kept in the target, "user-agent"
    // comes back as "User-Agent", and "x-a" joins "X-A" with its blanks trimmed. Host appears only
    // in its own field.
    client.send("GET /a%20b?q=1 HTTP/1.1\r\nHost: example.com\r\nX-A: 1\r\nuser-agent: t\r\nx-a:  2 \r\n\r\n");
    std::string response = client.read_response();
    std::string want = "GET|/a%20b?q=1|/a b|q=1|HTTP/1.1|example.com|" + std::string(c.peer) +
                       std::to_string(client.local_port()) + "\nUser-Agent: t\nX-A: 1\nX-A: 2\n";
    EXPECT_EQ(response.substr(response.find("\r\n\r\n") + 4), want) << c.listen;
  }
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  Running r(settings());
  RawClient client("127.0.0.1", r.port);
  // All four requests go out in one send. Each body must be consumed exactly, by length for /2 and
  // by chunks for /3, or the next request would be parsed from the wrong byte.
  client.send(
      "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbodyPOST /3 "
      "HTTP/1.1\r\n"
      "Host: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\nGET /4 HTTP/1.1\r\nHost: h\r\n\r\n");
  for (const char* path : {"|/1|", "|/2|", "|/3|", "|/4|"}) {
    std::string response = client.read_response();
    EXPECT_NE(response.find(path), std::string::npos) << path << " in " << response;
  }
}

// The last two requests announce a body that is never sent. EchoHandler does not look at the body,
// so the 200 must come without it, and the connection then closes instead of taking later bytes
// for a request.
TEST(Server, KeepAlive) {
  const struct {
    const char* request;
    const char* connection;  // the Connection header of the response, or ""
    bool stays_open;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "close", false},
      {"GET / HTTP/1.0\r\n\r\n", "", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n", "close", false},
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "close", false},
  };
  Running r(settings());
  for (const auto& c : cases) {
    RawClient client("127.0.0.1", r.port);
    client.send(c.request);
    std::string response = client.read_response();
    // The 2 keeps the line break of the last header, so the search for '\r' below finds an end
    // even when Connection comes last.
    std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
    EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << c.request;
    std::size_t at = head.find("\r\nConnection: ");
    // 14 is the length of "\r\nConnection: "; searching from at + 2 passes over the '\r' that the
    // match itself begins with.
    std::string connection = at == std::string::npos ? "" : head.substr(at + 14, head.find('\r', at + 2) - at - 14);
    EXPECT_EQ(connection, c.connection) << c.request;
    if (c.stays_open) {
      client.send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_NE(client.read_response().find("|/again|"), std::string::npos) << c.request;
    } else {
      EXPECT_EQ(client.read_until_close(), "") << c.request;
      EXPECT_TRUE(client.closed()) << c.request;
    }
  }
}

TEST(Server, HeadHasNoBody) {
  Running r(settings());
  RawClient client("127.0.0.1", r.port);
  client.send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /y HTTP/1.1\r\nHost: h\r\n\r\n");
  // The argument tells the client to expect no body, although Content-Length is still sent.
  std::string head = client.read_response(true);
  EXPECT_NE(head.find("\r\nContent-Length: "), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  std::string next = client.read_response();
  EXPECT_EQ(next.substr(0, 15), "HTTP/1.1 200 OK");  // nothing of a body came between
  EXPECT_NE(next.find("|/y|"), std::string::npos);
}

// Waits for the end of the connection; returns how long it took, or a huge value when
// an answer came instead.
Clock::duration time_to_close(RawClient& client) {
  auto start = Clock::now();
  std::string got = client.read_until_close(3s);
  // An hour passes the lower bounds of the callers but fails their EXPECT_LT, so an unexpected
  // answer or an open connection fails the test.
  if (!got.empty() || !client.closed()) return 1h;
  return Clock::now() - start;
}

TEST(Server, Deadlines) {
  // idle_timeout stays zero and so means read_timeout: the 300 ms govern the kept-alive wait as
  // well. The lower bounds are 250 ms because the server's clock may start before the client's.
  Running r(settings("127.0.0.1:0", 300ms));
  {
    SCOPED_TRACE("silent kept-alive connection");
    RawClient client("127.0.0.1", r.port);
    client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    client.read_response();
    auto took = time_to_close(client);
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
  }
  {
    SCOPED_TRACE("half a header");
    RawClient client("127.0.0.1", r.port);
    client.send("GET / HTTP/1.1\r\nHost: h\r\n");
    auto took = time_to_close(client);
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
  }
  {
    SCOPED_TRACE("a header trickling in counts from its first byte");
    RawClient client("127.0.0.1", r.port);
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    auto start = Clock::now();
    // The 27 bytes at 50 ms apiece take about 1.35 s. If each byte restarted the 300 ms, the
    // request would complete and be answered, and the empty read below would fail.
    for (std::size_t i = 0; i < request.size() && Clock::now() - start < 2s; ++i) {
      // A failed send means that the server has closed the connection, which is what the test
      // waits for.
      if (!client.send(request.substr(i, 1))) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(client.read_until_close(), "");
    EXPECT_TRUE(client.closed());
  }
}

TEST(Server, WriteDeadline) {
  auto s = settings();
  s.write_timeout = 300ms;
  Running r(s);
  RawClient client("127.0.0.1", r.port);
  client.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  // The client reads nothing while the 300 ms pass, so the 16 MiB body fills the socket buffers
  // and the write stalls. What is read afterwards is only the part that was buffered.
  std::this_thread::sleep_for(800ms);
  std::string got = client.read_until_close(3s);
  EXPECT_TRUE(client.closed());
  EXPECT_LT(got.size(), std::size_t{16 << 20});
}

TEST(Server, GracefulShutdown) {
  Running r(settings());
  RawClient idle("127.0.0.1", r.port);
  idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(idle.read_response().substr(0, 15), "HTTP/1.1 200 OK");
  RawClient busy("127.0.0.1", r.port);
  // The empty line that ends the head is held back, so this request has begun but cannot be
  // answered yet.
  busy.send("GET /busy HTTP/1.1\r\nHost: h\r\n");
  // Gives the server time to read the partial head before the shutdown looks at the connection.
  std::this_thread::sleep_for(50ms);

  std::atomic<bool> done{false};
  base::Result<void> shut;
  std::thread stopper([&] {
    shut = r.server.shutdown();
    done = true;
  });
  auto took = time_to_close(idle);
  EXPECT_LT(took, 1s);  // at once, not after the 10 s idle wait
  // serve() returns while `busy` is still open. `result` is written by that thread, so it is read
  // only after the join.
  r.thread.join();
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(http::is_server_closed(r.result.error()));
  EXPECT_EQ(r.result.error().message, "http: Server closed");
  RawClient late("127.0.0.1", r.port);
  EXPECT_FALSE(late.connected());
  EXPECT_EQ(late.connect_error(), ECONNREFUSED);
  // The shutdown must still be waiting, as the request on `busy` is unfinished.
  EXPECT_FALSE(done);

  // Completes the head. The answer says "Connection: close", though HTTP/1.1 would keep the
  // connection, because the instance is shutting down.
  busy.send("\r\n");
  std::string response = busy.read_response();
  EXPECT_NE(response.find("|/busy|"), std::string::npos);
  EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(busy.read_until_close(), "");
  stopper.join();
  EXPECT_TRUE(shut);
  EXPECT_TRUE(done);
  // An instance serves once: after shutdown, serve() returns the closed error without opening a
  // socket.
  auto again = r.server.serve();
  ASSERT_FALSE(again);
  EXPECT_TRUE(http::is_server_closed(again.error()));
}

TEST(Server, ShutdownWaitsForTheHandler) {
  // With the only worker held, the task that tells its connections of the shutdown cannot run
  // until release(). Serving must end all the same, since the listener has its own thread.
  Running r(settings(), 1);
  RawClient client("127.0.0.1", r.port);
  client.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  r.handler.wait_until_held();
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    (void)r.server.shutdown();
    done = true;
  });
  r.thread.join();  // serving ends at once
  // Leaves a shutdown() that wrongly ignores the held request time to return and set `done`.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done);
  r.handler.release();
  std::string response = client.read_response();
  EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos);
  stopper.join();
  EXPECT_TRUE(done);
}

TEST(Server, HandOverKeepsTheAddressListeningForTheNextInstance) {
  Running old(settings());
  RawClient kept("127.0.0.1", old.port);
  kept.send("GET /kept HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(kept.read_response().substr(0, 15), "HTTP/1.1 200 OK");
  // Returns after the old serve loop has let go of the descriptor, so two instances never accept
  // on it at once.
  http::ListeningSocket socket = old.server.hand_over();
  old.thread.join();
  ASSERT_TRUE(socket.valid());
  ASSERT_FALSE(old.result);
  EXPECT_TRUE(http::is_server_closed(old.result.error()));

  // No instance accepts now: the attempt waits in the backlog instead of being refused.
  RawClient waiting("127.0.0.1", old.port);
  ASSERT_TRUE(waiting.connected());
  waiting.send("GET /waiting HTTP/1.1\r\nHost: h\r\n\r\n");
  // Shares the pool and the handler with the old instance, which must therefore outlive it. The
  // address names the same port, but the adopted socket is used instead of a new bind.
  http::Server fresh(old.pool, settings("127.0.0.1:" + std::to_string(old.port)), old.handler);
  fresh.adopt(std::move(socket));
  base::Result<void> result;
  std::thread serving([&] { result = fresh.serve(); });
  // The port is read from the adopted socket itself, so it equals the old one.
  EXPECT_EQ(fresh.wait_until_listening(), old.port);
  std::string response = waiting.read_response();
  EXPECT_NE(response.find("|/waiting|"), std::string::npos);
  // An instance that is shutting down answers with "Connection: close", so its absence shows which
  // instance served the request.
  EXPECT_EQ(response.find("Connection: close"), std::string::npos) << "served by the fresh instance";

  // The old instance's idle connection is closed, and then its shutdown has nothing to wait for.
  EXPECT_EQ(kept.read_until_close(), "");
  EXPECT_TRUE(kept.closed());
  // The deadline turns a connection that fails to close into a failed check instead of a hanging
  // test.
  EXPECT_TRUE(old.server.shutdown(Clock::now() + 5s));
  EXPECT_TRUE(old.server.drained());
  // Having no connections is not enough: drained() is false until the instance has been shut down.
  EXPECT_FALSE(fresh.drained());
  EXPECT_TRUE(fresh.shutdown());
  serving.join();
}

TEST(Server, ShutdownDeadline) {
  Running r(settings(), 1);
  RawClient client("127.0.0.1", r.port);
  client.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  r.handler.wait_until_held();
  // The handler outlasts the 200 ms, so this call gives up. The connection is left running and
  // still counted.
  auto shut = r.server.shutdown(Clock::now() + 200ms);
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().code, http::ServerErrc::deadline_exceeded);
  EXPECT_EQ(shut.error().message, "context deadline exceeded");
  EXPECT_FALSE(r.server.drained());
  r.handler.release();
  EXPECT_EQ(client.read_response().substr(0, 15), "HTTP/1.1 200 OK");
  // A later call waits anew, here without a deadline, and succeeds once the released request is
  // done.
  EXPECT_TRUE(r.server.shutdown());
  EXPECT_TRUE(r.server.drained());
}

TEST(Server, ShutdownBeforeServe) {
  http::WorkerPool pool(1);
  EchoHandler handler;
  http::Server server(pool, settings(), handler);
  // Nothing is being served, so there is no listener to close and no thread to wait for; the
  // instance is only marked closed, which serve() then finds.
  EXPECT_TRUE(server.shutdown());
  auto r = server.serve();
  ASSERT_FALSE(r);
  EXPECT_TRUE(http::is_server_closed(r.error()));
}

TEST(Server, ListenErrors) {
  Running first(settings());
  EchoHandler handler;
  const std::string in_use = "127.0.0.1:" + std::to_string(first.port);
  const struct {
    std::string address, want;
  } cases[] = {
      {in_use, "listen tcp " + in_use + ": bind: address already in use"},
      {"8080", "listen tcp: address 8080: missing port in address"},
  };
  for (const auto& c : cases) {
    http::Server server(first.pool, settings(c.address), handler);
    // Runs on the test's own thread, as a failure to listen returns before any accepting begins.
    auto r = server.serve();
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_FALSE(http::is_server_closed(r.error()));
  }
}

// Uses up the descriptors so that accept(2) fails with EMFILE, then gives some back.
void accept_without_descriptors() {
  Running r(settings(), 1);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Only the soft limit is lowered; the hard limit goes back as it was read.
  limit.rlim_cur = 256;
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> spare;
  // Copies descriptor 2 until dup() fails at the limit. The bound of 256 ends the loop even if the
  // limit did not take effect.
  for (int fd; spare.size() < 256 && (fd = ::dup(2)) >= 0;) spare.push_back(fd);
  ::close(spare.back());  // one for the client's socket
  // Forgets the descriptor just closed, so that the loop below does not close it again once the
  // client has it.
  spare.pop_back();
  // Takes the last free descriptor. The kernel completes the connection in the backlog, so
  // connecting works while accept4 fails.
  RawClient client("127.0.0.1", r.port);
  client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // With delays of 5, 10, 20 and 40 ms, accepts fail at about 0, 5, 15, 35 and 75 ms. The next
  // try, near 155 ms, finds descriptors free again.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 4; ++i) ::close(spare[spare.size() - 1 - static_cast<std::size_t>(i)]);
  bool served = client.read_response().substr(0, 15) == "HTTP/1.1 200 OK";
  // Leaves without running destructors, so Running's shutdown is skipped; the exit status alone
  // tells the parent whether the request was served.
  std::_Exit(served ? 0 : 1);
}

// Runs in a child process, so the lowered limit does not affect the other tests.
TEST(ServerDeathTest, AcceptRetriesWhenOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own";
#endif
  // The threadsafe style starts the test binary anew for the child instead of continuing from a
  // fork, which matters because the code under test starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(accept_without_descriptors(), ::testing::ExitedWithCode(0),
              "http: Accept error: accept tcp 127\\.0\\.0\\.1:[0-9]+: accept4: too many open files; retrying in 5ms\n"
              ".*retrying in 10ms\n");
}

}  // namespace

namespace {

// Counts what the server tells it; events come from the listener and worker threads.
struct CountingObserver final : http::ConnectionObserver {
  // Atomic because several threads count here while the test thread reads.
  std::atomic<int> accepts{0}, refusals{0}, handshake_failures{0}, open{0}, opened_total{0};
  void accepted() noexcept override { ++accepts; }
  void refused() noexcept override { ++refusals; }
  void tls_handshake_failed() noexcept override { ++handshake_failures; }
  void listening(bool on) noexcept override { listening_changes.push_back(on); }  // on the serving thread
  // A plain vector will do: only the serving thread writes it, and the test reads it after joining
  // that thread.
  std::vector<bool> listening_changes;
  void opened(http::ConnectionProtocol p) noexcept override {
    EXPECT_EQ(p, http::ConnectionProtocol::http1);
    ++open;
    ++opened_total;
  }
  void closed(http::ConnectionProtocol) noexcept override { --open; }
};

TEST(Server, AcceptingFromListenUntilShutdownAndObserverHearsConnections) {
  CountingObserver observer;
  auto s = settings();
  s.observer = &observer;
  EchoHandler handler;
  http::WorkerPool pool(2);
  http::Server server(pool, s, handler);
  EXPECT_FALSE(server.accepting());
  base::Result<void> result;
  std::thread thread([&] { result = server.serve(); });
  const std::uint16_t port = server.wait_until_listening();
  // The port is published before the server is marked as accepting, so wait_until_listening() can
  // return a little early; hence the polling, bounded by 10 s.
  const auto deadline = Clock::now() + 10s;
  while (!server.accepting() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(server.accepting());
  for (int i = 0; i < 3; ++i) {
    RawClient client("127.0.0.1", port);
    client.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(client.read_until_close().find("200 OK"), std::string::npos);
  }
  RawClient idle("127.0.0.1", port);
  idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(idle.read_response().find("200 OK"), std::string::npos);
  // Three closing connections and the idle one. accepted() is called before a connection's task is
  // spawned, so having the answers means that all four were counted.
  EXPECT_EQ(observer.accepts.load(), 4);
  EXPECT_EQ(observer.opened_total.load(), 4);
  EXPECT_GE(observer.open.load(), 1);  // the kept-alive one; the others may still be closing
  ASSERT_TRUE(server.shutdown());
  thread.join();
  EXPECT_FALSE(server.accepting());
  // shutdown() has waited for every connection, the idle one included, so each opened() must have
  // its closed() by now.
  EXPECT_EQ(observer.open.load(), 0);
  EXPECT_EQ(observer.refusals.load(), 0);
  // Accepting is switched off both when the listener closes and when its loop ends, but only a
  // real change is passed on, so a single false follows the true.
  EXPECT_EQ(observer.listening_changes, (std::vector<bool>{true, false}));
}

}  // namespace
