/*
 * Drives an http::Engine in-process, without a socket, and checks its answers, log lines, debug
 * output and observer calls. Requests come from make_request and go through serve_and_write, so
 * the layers' work after the write, such as the access-log line, is done before the assertions
 * run. The fixture holds an engine with the logger, the safety net and a ten-route table; tests
 * that need another mode, a rate limit or a host-name source build their own engine. Set-up order
 * matters throughout, because routes, preflights and rate-limit refusals copy the middleware
 * present when they are set up.
 */
#include "lib/http/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lib/http/test_util.h"

namespace {

using http::Context;
using http::testing::CapturedFd;
using http::testing::make_request;

// Every handler answers with its name and the two parameter values the table uses.
void reply(Context& c, std::string_view name) {
  // Both parameters are printed for each route, so a parameter the route does not have shows as an
  // empty value and a stray match would be visible in the text.
  c.string(200,
           std::string(name) + " field=" + std::string(c.param("field")) + " header=" + std::string(c.param("header")));
}

// The program's route table, in its order of registration.
void add_routes(http::Engine& e) {
  // Registration order gives the route numbers the observer test relies on: "/" is 0, "/json" is 8
  // and "/:header" is 9. Inserting or moving a route here changes those expectations.
  e.get(
      "/", [](Context& c) { reply(c, "getRoot"); }, "getRoot");
  e.get(
      "/client-port", [](Context& c) { reply(c, "getClientPortAsString"); }, "getClientPortAsString");
  e.get(
      "/geo", [](Context& c) { reply(c, "getGeoAsString"); }, "getGeoAsString");
  e.get(
      "/geo/:field", [](Context& c) { reply(c, "getGeoAsString"); }, "getGeoAsString");
  e.get(
      "/asn", [](Context& c) { reply(c, "getASNAsString"); }, "getASNAsString");
  e.get(
      "/asn/:field", [](Context& c) { reply(c, "getASNAsString"); }, "getASNAsString");
  e.get(
      "/headers", [](Context& c) { reply(c, "getHeadersAsSortedString"); }, "getHeadersAsSortedString");
  e.get(
      "/all", [](Context& c) { reply(c, "getAllAsString"); }, "getAllAsString");
  e.get(
      "/json", [](Context& c) { reply(c, "getJSON"); }, "getJSON");
  // Competes with every one-segment path above. "/json" must still reach its own route, while
  // "/jsonx" and "/ge", which merely share a prefix with static routes, must land here.
  e.get(
      "/:header", [](Context& c) { reply(c, "getHeaderAsString"); }, "getHeaderAsString");
}

// Engine in test mode with no trusted header, CORS policy or rate limit, so a test adds just the
// setting it examines. What the logger was given is kept in logged_, methods_ and protos_, which
// grow in step, one entry per logged request.
class EngineTest : public ::testing::Test {
 protected:
  // The logger is appended before the safety net and therefore runs outside it, seeing the status
  // left after a handler failure. Both must precede add_routes, since get() copies the chain as it
  // stands and a later layer would not reach these routes.
  EngineTest() : engine_(http::Mode::test, http::testing::texts) {
    engine_.use_logger(
        [this](const http::LogParams& p) {
          logged_.push_back(p);
          // The request and the method are valid only during the call.
          logged_.back().request = nullptr;
          logged_.back().method = {};
          // The method and protocol are copied into strings of the fixture's own while the request
          // is still alive. Tests read methods_ and protos_ instead of the fields blanked above.
          methods_.emplace_back(p.method);
          protos_.push_back(p.request->proto);
          return std::string("line\n");
        },
        log_.fd());
    engine_.use_recovery(reports_.fd());
    add_routes(engine_);
  }

  // Takes the request by value, because serving needs a modifiable one and callers pass
  // temporaries.
  http::Response serve(http::Request r) {
    http::Response out;
    http::testing::serve_and_write(engine_, r, out);
    return out;
  }
  http::Response get(std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return serve(make_request("GET", target, std::move(headers)));
  }

  // "route body", "301 <Location>" or "404".
  static std::string outcome(const http::Response& r) {
    // Location is dereferenced without a check, so a redirect lacking the header would crash the
    // test instead of failing an expectation.
    if (r.status == 301 || r.status == 307) return std::to_string(r.status) + " " + *r.header("Location");
    // A 404 is shortened only when its body is the engine's own text; with any other body the body
    // itself is returned and shows up in the failed comparison.
    if (r.status == 404 && r.body == "404 page not found") return "404";
    return r.body;
  }

  // Declared before engine_, so these members are destroyed after it. The engine's logger captures
  // the fixture and writes to log_'s descriptor, and both must outlast it.
  CapturedFd log_, reports_;
  std::vector<http::LogParams> logged_;
  std::vector<std::string> methods_, protos_;
  http::Engine engine_;
};

// Covers three outcomes: a static route wins over a parameter, a trailing slash redirects, and the
// rest is a 404. One slash is dropped at a time: "/geo//" goes to "/geo/", where "/geo/:field"
// lies below, while "/json//" has nothing below "/json" and is a 404. Matching respects case, so
// "/JSON" is a header name.
TEST_F(EngineTest, RoutesEveryExamplePath) {
  const struct {
    const char *target, *want;
  } cases[] = {
      {"/", "getRoot field= header="},
      {"/?x=1", "getRoot field= header="},
      {"/client-port", "getClientPortAsString field= header="},
      {"/geo", "getGeoAsString field= header="},
      {"/geo/city", "getGeoAsString field=city header="},
      {"/asn", "getASNAsString field= header="},
      {"/asn/number", "getASNAsString field=number header="},
      {"/headers", "getHeadersAsSortedString field= header="},
      {"/all", "getAllAsString field= header="},
      {"/json", "getJSON field= header="},
      {"/jsonx", "getHeaderAsString field= header=jsonx"},
      {"/allx", "getHeaderAsString field= header=allx"},
      {"/geox", "getHeaderAsString field= header=geox"},
      {"/ge", "getHeaderAsString field= header=ge"},
      {"/a", "getHeaderAsString field= header=a"},
      {"/JSON", "getHeaderAsString field= header=JSON"},
      {"/X-Real-IP", "getHeaderAsString field= header=X-Real-IP"},  // from /X%2DReal-IP
      {"/a+b", "getHeaderAsString field= header=a+b"},
      {"/json/", "301 /json"},
      {"/json/?a=1", "301 /json?a=1"},
      {"/all/", "301 /all"},
      {"/geo/", "301 /geo"},
      {"/asn/", "301 /asn"},
      {"/x/", "301 /x"},
      {"/geo/x/", "301 /geo/x"},
      {"//", "301 /"},
      {"/geo//", "301 /geo/"},
      {"/asn//", "301 /asn/"},
      {"/geo/x/y", "404"},
      {"/client-port/x", "404"},
      {"//json", "404"},
      {"/x//", "404"},
      {"/json//", "404"},
      {"/x/y/z", "404"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(get(c.target)), c.want) << c.target;
}

// The same target is escaped differently in two places: the Location header keeps the query as
// sent, while the HTML body turns "&", "<" and ">" into entities.
TEST_F(EngineTest, RedirectIsTheStandardReplyAndLeavesNoLogLine) {
  const http::Response r = get("/json/?a=1&b=<2>");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(*r.header("Location"), "/json?a=1&b=<2>");
  EXPECT_EQ(*r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<a href=\"/json?a=1&amp;b=&lt;2&gt;\">Moved Permanently</a>.\n\n");
  // The target is written as a URL path: nothing of the decoded path reaches the header raw.
  EXPECT_EQ(*get("/a b\r\nSet-Cookie: x/").header("Location"), "/a%20b%0D%0ASet-Cookie:%20x");
  // The redirect is answered outside the middleware chain, so the logger does not run for it and
  // nothing reaches the log descriptor.
  EXPECT_TRUE(logged_.empty());
  EXPECT_EQ(log_.text(), "");
}

// The prefix is cleaned as a path before it is joined: in "/api//v1/./../v2" the double slash
// collapses, "." vanishes and ".." cancels "v1", leaving "/api/v2". A prefix without a leading
// slash gains one, and "/", "." and an empty prefix add nothing.
TEST_F(EngineTest, RedirectHonoursForwardedPrefix) {
  const struct {
    const char *prefix, *target, *want;
  } cases[] = {
      {"/api", "/json/", "/api/json"},
      {"/api/", "/json/?q=1", "/api/json?q=1"},
      {"/api//v1/./../v2", "/geo/x/", "/api/v2/geo/x"},
      {"/", "/json/", "/json"},
      {".", "/json/", "/json"},
      {"", "/json/", "/json"},
      // A client-sent prefix can only lead to a path of this site.
      {"//evil.example", "/json/", "/evil.example/json"},
      {"http://evil.example", "/json/", "/http:/evil.example/json"},
      {"api_v1.2", "/json/", "/api_v1.2/json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(*get(c.target, {{"X-Forwarded-Prefix", c.prefix}}).header("Location"), c.want) << c.prefix;
}

TEST_F(EngineTest, HeadIsAnsweredAsGet) {
  // A route, a parameter route, a trailing-slash redirect (301 with its HTML body, as
  // for GET), and the engine's 404.
  for (const char* target : {"/json", "/geo/city", "/json/?a=1", "/geo/x/y"}) {
    // Cleared for each target so that index 0 is the GET and index 1 the HEAD of this round.
    logged_.clear();
    methods_.clear();
    const http::Response want = get(target);
    const http::Response head = serve(make_request("HEAD", target));
    EXPECT_EQ(head.status, want.status) << target;
    EXPECT_EQ(head.headers, want.headers) << target;
    EXPECT_EQ(head.body, want.body) << target;  // the server drops it for HEAD
    ASSERT_EQ(logged_.size(), methods_.size());
    // The redirect leaves no log line, so its round ends with zero entries; the two routes and the
    // 404 leave two, which are compared here.
    if (logged_.size() == 2) {
      EXPECT_EQ(methods_[1], "HEAD");
      EXPECT_EQ(logged_[1].status, logged_[0].status) << target;
      EXPECT_EQ(logged_[1].body_size, logged_[0].body_size) << target;
    }
  }
  EXPECT_EQ(serve(make_request("HEAD", "/json/")).status, 301);
}

// Methods are compared exactly, so lower-case "get" and "head" are not routed although "/" exists.
// OPTIONS is a miss too as long as no CORS policy is set.
TEST_F(EngineTest, OnlyGetAndHeadAreRoutedAndMissesAreLoggedBeforeThe404Text) {
  for (const char* method : {"POST", "OPTIONS", "get", "head"}) {
    logged_.clear();
    methods_.clear();
    const http::Response r = serve(make_request(method, method[0] == 'P' ? "/json" : "/"));
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(*r.header("Content-Type"), "text/plain") << method;
    EXPECT_EQ(r.body, "404 page not found") << method;
    ASSERT_EQ(logged_.size(), 1u) << method;
    EXPECT_EQ(logged_[0].status, 404);
    // The 404 text is written after the middleware chain has returned, so the logger sees a body
    // size of -1, meaning nothing written yet, although the client receives the text.
    EXPECT_EQ(logged_[0].body_size, -1);
    EXPECT_EQ(methods_[0], method);
  }
  EXPECT_EQ(log_.text(), "line\nline\nline\nline\n");
}

TEST_F(EngineTest, CorsHeadersOnEveryGetAndHeadAnswerAndPreflightsOnRoutes) {
  // Set after the fixture's layers, because set_cors copies the middleware into the preflight
  // chain at that moment; without them the preflights below would leave no log entries.
  engine_.set_cors(http::CorsPolicy({"https://a.example"}));
  const std::vector<std::pair<std::string, std::string>> origin = {{"Origin", "https://a.example"}};
  // Routes, the engine's redirect and its 404 all carry the origin, for GET and HEAD.
  for (const char* method : {"GET", "HEAD"})
    for (const char* target : {"/", "/json", "/geo/city", "/x", "/json/", "/geo/x/y"}) {
      const http::Response r = serve(make_request(method, target, origin));
      ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr) << method << " " << target;
      EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "https://a.example") << method << " " << target;
      EXPECT_EQ(*r.header("Vary"), "Origin") << method << " " << target;
    }
  // Drops the entries of the GET and HEAD round, so the count of four below belongs to the four
  // preflights alone.
  logged_.clear();
  methods_.clear();
  for (const char* target : {"/", "/json", "/geo/city", "/x"}) {
    const http::Response r = serve(make_request("OPTIONS", target, origin));
    EXPECT_EQ(r.status, 204) << target;
    EXPECT_EQ(r.body, "") << target;
    EXPECT_EQ(*r.header("Access-Control-Allow-Methods"), "GET, HEAD") << target;
    EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), nullptr) << target;
  }
  ASSERT_EQ(logged_.size(), 4u);  // a preflight has its access-log line
  EXPECT_EQ(logged_[0].status, 204);
  // The size is 0 and not -1 because the last layer of the preflight chain sends the head itself,
  // before control returns to the logger.
  EXPECT_EQ(logged_[0].body_size, 0);
  EXPECT_EQ(methods_[0], "OPTIONS");
  // No route, another method: the answers of before, without CORS headers.
  for (const auto& [method, target] : {std::pair{"OPTIONS", "/geo/x/y"}, {"OPTIONS", "/json/"}, {"POST", "/json"}}) {
    const http::Response r = serve(make_request(method, target, origin));
    EXPECT_EQ(outcome(r), "404") << method << " " << target;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), nullptr) << method << " " << target;
  }
}

// Vary is checked as well: without a policy the answer does not depend on Origin, and the field
// would needlessly split caches.
TEST_F(EngineTest, WithoutCorsNoAnswerCarriesItsHeaders) {
  for (const char* method : {"GET", "HEAD", "OPTIONS"}) {
    const http::Response r = serve(make_request(method, "/json", {{"Origin", "https://a.example"}}));
    for (const auto& [name, value] : r.headers) EXPECT_EQ(name.find("Access-Control"), std::string::npos) << method;
    EXPECT_EQ(r.header("Vary"), nullptr);
  }
}

// The logged path is the decoded path followed by the query as sent, so "/a b" has its space while
// "q=a%20b" stays encoded.
TEST_F(EngineTest, LogParamsDescribeTheRequest) {
  get("/a b?q=a%20b", {{"X-Forwarded-For", "198.51.100.9"}});
  get("/json?");
  ASSERT_EQ(logged_.size(), 2u);
  const http::LogParams& p = logged_[0];
  EXPECT_EQ(p.path, "/a b?q=a%20b");
  EXPECT_EQ(methods_[0], "GET");
  // The address is the request's peer: the fixture names no trusted header, so X-Forwarded-For has
  // no effect.
  EXPECT_EQ(p.client_ip, "192.0.2.7");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body_size, static_cast<std::int64_t>(std::string("getHeaderAsString field= header=a b").size()));
  EXPECT_EQ(p.error_message, "");
  EXPECT_EQ(protos_[0], "HTTP/1.1");
  EXPECT_GT(p.latency_ns, 0);
  EXPECT_LE(std::chrono::system_clock::now() - p.time_stamp, std::chrono::seconds(10));
  // A bare "?" with an empty query is not shown in the logged path.
  EXPECT_EQ(logged_[1].path, "/json");
}

// Of two fields that differ in letter case the first one counts, and its value is logged as it
// stands even when it is no IP address. An empty value counts as absent, so the second request
// falls back to the peer's address.
TEST_F(EngineTest, TrustedHeaderIsMatchedWithoutRegardToCase) {
  engine_.set_trusted_header("x-client-ADDRESS");
  get("/", {{"x-client-address", "not-an-address"}, {"X-Client-Address", "198.51.100.1"}});
  get("/", {{"X-Client-Address", ""}});
  ASSERT_EQ(logged_.size(), 2u);
  EXPECT_EQ(logged_[0].client_ip, "not-an-address");
  EXPECT_EQ(logged_[1].client_ip, "192.0.2.7");
}

// Renders "ok" fully, "partial" halfway before failing, anything else not at all.
class FakePage : public http::Page {
 public:
  base::Result<void> render(std::string_view name, const http::PageData&, std::string& out) const override {
    if (name == "ok") {
      out += "<p>ok</p>";
      return {};
    }
    if (name == "partial") out += "<p>";
    return base::make_error(std::errc::invalid_argument, "template: " + std::string(name) + ": exploded");
  }
};

// What one request left behind: the answer as sent, the parameters the logger received, and the
// debug output. The first two can disagree on the status, which several tests below depend on.
struct Served {
  http::Response response;
  http::LogParams logged;
  std::string debug;
};

// Serves GET /r with `handler` on an engine with both layers in `mode`.
Served serve_with(http::HandlerFunc handler, http::Mode mode = http::Mode::test) {
  CapturedFd debug, log, reports;
  Served out;
  http::Engine e(mode, http::testing::texts, debug.fd());
  e.use_logger(
      [&out](const http::LogParams& p) {
        // The parameters are copied out, then the request and method are blanked, since both are
        // valid only during the call and the copy outlives it.
        out.logged = p;
        out.logged.request = nullptr;
        out.logged.method = {};
        return std::string();
      },
      log.fd());
  e.use_recovery(reports.fd());
  e.set_html_template(std::make_unique<FakePage>());
  e.get("/r", handler, "handler");
  http::Request r = make_request("GET", "/r");
  http::testing::serve_and_write(e, r, out.response);
  out.debug = debug.text();
  return out;
}

// The text is not treated as a format string: "%" and "%d" come out unchanged, and the logged size
// of 13 is the byte count of the literal once its quotes are unescaped.
TEST(Replies, PlainTextIsWrittenByteForByte) {
  Served s = serve_with([](Context& c) { c.string(201, "100% \"raw\" %d"); });
  EXPECT_EQ(s.response.status, 201);
  EXPECT_EQ(*s.response.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(s.response.body, "100% \"raw\" %d");
  EXPECT_EQ(s.logged.body_size, 13);

  // An empty body is still a written reply: it gets its Content-Type and logs size 0, unlike a
  // handler that writes nothing, which logs -1.
  s = serve_with([](Context& c) { c.string(200, ""); });
  EXPECT_EQ(*s.response.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(s.response.body, "");
  EXPECT_EQ(s.logged.body_size, 0);

  // A Content-Type set by the handler beforehand is kept; the text/plain default applies when
  // there is none.
  s = serve_with([](Context& c) {
    c.header("Content-Type", "text/csv");
    c.string(200, "a,b");
  });
  EXPECT_EQ(*s.response.header("Content-Type"), "text/csv");

  s = serve_with([](Context& c) { c.data(202, "application/json", "{}"); });
  EXPECT_EQ(s.response.status, 202);
  EXPECT_EQ(*s.response.header("Content-Type"), "application/json");
  EXPECT_EQ(s.response.body, "{}");
}

TEST(Replies, NothingWrittenSendsTheRecordedStatus) {
  Served s = serve_with([](Context& c) { c.status(204); });
  EXPECT_EQ(s.response.status, 204);
  EXPECT_EQ(s.response.body, "");
  EXPECT_EQ(s.logged.status, 204);
  EXPECT_EQ(s.logged.body_size, -1);  // the head goes out after the chain, when the line is made
}

// Once the body is written the head is fixed, so the client keeps 200 and the late header is
// dropped. The recorded status still moves to 418, and that is what the log shows; debug mode adds
// a warning with both numbers.
TEST(Replies, StatusAfterTheHeadChangesOnlyTheRecordedStatus) {
  const Served s = serve_with(
      [](Context& c) {
        c.string(200, "done");
        c.header("X-Late", "1");
        c.status(418);
      },
      http::Mode::debug);
  EXPECT_EQ(s.response.status, 200);
  EXPECT_EQ(s.response.header("X-Late"), nullptr);
  EXPECT_EQ(s.logged.status, 418);
  EXPECT_NE(s.debug.find("[DEMO-debug] [WARNING] Headers were already written. Wanted to override status code 200 "
                         "with 418\n"),
            std::string::npos)
      << s.debug;
}

TEST(Replies, PageRenderingFailuresGoToTheSafetyNet) {
  Served s = serve_with([](Context& c) { c.html(200, "ok", http::PageData()); });
  EXPECT_EQ(s.response.status, 200);
  EXPECT_EQ(*s.response.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(s.response.body, "<p>ok</p>");

  // Output produced before the failure has already committed the answer: the client gets 200 with
  // the three bytes of "<p>", while the safety net can change just the recorded status, so the log
  // shows 500 with size 3.
  s = serve_with([](Context& c) { c.html(200, "partial", http::PageData()); });
  EXPECT_EQ(s.response.status, 200);
  EXPECT_EQ(s.response.body, "<p>");
  EXPECT_EQ(s.logged.status, 500);
  EXPECT_EQ(s.logged.body_size, 3);

  // With no output before the failure the status can still become 500. No Content-Type is left on
  // the empty answer, although the handler asked for HTML.
  s = serve_with([](Context& c) { c.html(200, "missing", http::PageData()); });
  EXPECT_EQ(s.response.status, 500);
  EXPECT_EQ(s.response.body, "");
  EXPECT_EQ(s.response.header("Content-Type"), nullptr);
  EXPECT_EQ(s.logged.body_size, 0);
}

TEST(DebugLines, DebugModeNamesRoutesRedirectsAndLateTemplates) {
  CapturedFd out, log, reports;
  {
    // The scope destroys the engine before its output is read back from the descriptor.
    http::Engine e(http::Mode::debug, http::testing::texts, out.fd());
    e.use_logger([](const http::LogParams&) { return std::string(); }, log.fd());
    e.use_recovery(reports.fd());
    add_routes(e);
    // Installed after the routes, which is the condition for the template warning; the order of
    // the lines is checked further down.
    e.set_html_template(std::make_unique<FakePage>());
    http::Request r = make_request("GET", "/json/?a=1");
    http::Response resp;
    http::testing::serve_and_write(e, r, resp);
  }
  const std::string text = out.text();
  // A search with rfind from position 0 can match at the start alone, so this asserts that the
  // start-up warning is the first line.
  EXPECT_EQ(text.rfind("[DEMO-debug] [WARNING] Running in \"debug\" mode.", 0), 0u) << text;
  EXPECT_NE(text.find("DEMO_MODE=release"), std::string::npos);
  std::size_t route_lines = 0;
  // Stepping by one after each hit is enough to find the next line. The four spaces come from
  // padding "GET" to six characters plus the separating space.
  for (std::size_t at = 0; (at = text.find("[DEMO-debug] GET    /", at)) != std::string::npos; ++at) ++route_lines;
  EXPECT_EQ(route_lines, 10u);
  // The three handlers are the logger, the safety net and the route's own function, so adding a
  // layer changes this text.
  EXPECT_NE(text.find("[DEMO-debug] GET    /                         --> getRoot (3 handlers)\n"
                      "[DEMO-debug] GET    /client-port              --> getClientPortAsString (3 handlers)\n"),
            std::string::npos);
  EXPECT_NE(text.find("[DEMO-debug] GET    /geo/:field               --> getGeoAsString (3 handlers)\n"),
            std::string::npos);
  EXPECT_NE(text.find("(3 handlers)\n[DEMO-debug] [WARNING] The page template"), std::string::npos) << text;
  EXPECT_NE(text.find("[DEMO-debug] redirecting request 301: /json --> /json?a=1\n"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

// Repeats the steps that print in debug mode, namely registering routes, replacing the template
// after them and redirecting, and expects not a single byte.
TEST(DebugLines, ReleaseModeWritesNone) {
  CapturedFd out;
  {
    http::Engine e(http::Mode::release, http::testing::texts, out.fd());
    add_routes(e);
    e.set_html_template(std::make_unique<FakePage>());
    http::Request r = make_request("GET", "/json/");
    http::Response resp;
    http::testing::serve_and_write(e, r, resp);
    EXPECT_EQ(resp.status, 301);
  }
  EXPECT_EQ(out.text(), "");
}

// Four threads make 400 requests each, 1600 in all. Every tenth one throws, which is 40 a thread
// and 160 in total, leaving 1440 good answers. Shared descriptors make interleaved log lines or
// reports visible as text that no longer parses.
TEST(EngineConcurrency, ServesLogsAndReportsFromManyThreadsAtOnce) {
  constexpr int threads = 4, requests = 400, failing_every = 10;
  CapturedFd log, reports;
  http::Engine e(http::Mode::release, http::testing::texts);
  e.use_logger([](const http::LogParams& p) { return std::to_string(p.status) + " " + p.path + "\n"; }, log.fd());
  e.use_recovery(reports.fd(), std::numeric_limits<std::size_t>::max());  // every report, to see none mix
  e.get(
      "/ok/:n", [](Context& c) { c.string(200, std::string(c.param("n"))); }, "ok");
  e.get(
      "/boom", [](Context&) { throw std::runtime_error("boom"); }, "boom");
  std::vector<std::thread> pool;
  std::atomic<int> wrong{0};
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&e, &wrong, t] {
      for (int i = 0; i < requests; ++i) {
        // Unique across threads, for instance thread 2 at i = 5 asks for 805, so an answer that
        // reached the wrong request has the wrong body.
        const std::string n = std::to_string(t * requests + i);
        http::Request r = make_request("GET", i % failing_every == 0 ? "/boom" : "/ok/" + n);
        http::Response out;
        http::testing::serve_and_write(e, r, out);
        // A 200 must carry this request's number, and anything else must be a 500 with an empty
        // body. An "/ok" request wrongly answered 500 passes here but upsets the exact count of
        // failures below.
        if (out.status == 200 ? out.body != n : out.status != 500 || !out.body.empty()) ++wrong;
      }
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(wrong.load(), 0);
  const std::string lines = log.text();
  // Each line must be entirely one of the two known forms; a line broken by another thread's write
  // fits neither and is reported with its text.
  std::istringstream in(lines);
  int ok = 0, failed = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("200 /ok/", 0) == 0)
      ++ok;
    else if (line == "500 /boom")
      ++failed;
    else
      ADD_FAILURE() << "mixed line: " << line;
  }
  // Together the two counts prove that no line was lost or doubled: exactly 160 failures and 1600
  // lines in all.
  EXPECT_EQ(failed, threads * requests / failing_every);
  EXPECT_EQ(ok + failed, threads * requests);
  const std::string text = reports.text();
  int report_count = 0;
  // Counts the sequence that opens a report. One opening per logged failure shows that none was
  // dropped or torn apart at its start.
  for (std::size_t at = 0; (at = text.find("\n\n\x1b[31m", at)) != std::string::npos; ++at) ++report_count;
  EXPECT_EQ(report_count, failed);
}

}  // namespace

// The observer receives a route's number in registration order, or a special value for misses and
// redirects. It hears of the redirect too, although that leaves no access-log line.
TEST_F(EngineTest, ObserverHearsHowEachRequestWasAnswered) {
  struct Seen : http::RequestObserver {
    std::vector<std::pair<std::size_t, int>> calls;
    void on_request(std::size_t route, const http::Request&, const http::Response& response,
                    std::int64_t latency_ns) noexcept override {
      calls.emplace_back(route, response.status);
      EXPECT_GE(latency_ns, 0);
    }
  } seen;
  engine_.set_observer(&seen);
  get("/json");
  get("/geo/x/y");
  get("/json/");
  // "/user-agent" has no route of its own and falls to "/:header", number 9; HEAD is reported
  // under the same route as GET.
  serve(make_request("HEAD", "/user-agent"));
  const auto patterns = engine_.route_patterns();
  ASSERT_EQ(patterns.size(), 10u);
  EXPECT_EQ(patterns[8], "/json");
  EXPECT_EQ(seen.calls,
            (std::vector<std::pair<std::size_t, int>>{
                {8, 200}, {http::RequestObserver::not_found, 404}, {http::RequestObserver::redirect, 301}, {9, 200}}));
}

namespace {

// An engine whose routes are held to 2 requests an hour a client, the client taken
// from X-Real-IP; /json answers refusals in JSON.
class RateLimitedEngine : public EngineTest {
 protected:
  // The limit is set after the two layers, because the refusal chains copy the middleware then
  // present and would otherwise go unlogged. It comes before the routes, so get() itself marks
  // "/json" as answering in JSON.
  RateLimitedEngine()
      : limiter_(http::limits::RateLimitSettings{http::limits::Rate{2, 3600}, 2, 64, 64, {}}, 9),
        limited_(http::Mode::test, http::testing::texts) {
    limited_.use_logger(
        [this](const http::LogParams& p) {
          lines_.push_back(p.client_ip + " " + std::to_string(p.status) + " " + std::to_string(p.body_size));
          return std::string();
        },
        log_.fd());
    limited_.use_recovery(reports_.fd());
    // No proxies are listed, so the header counts from any peer and a test can pose as different
    // clients by changing it.
    limited_.set_trusted_header("X-Real-IP");
    limited_.set_rate_limit(limiter_, "client", {"/json"});
    add_routes(limited_);
  }
  http::Response ask(std::string_view target, std::string client) {
    http::Response out;
    http::Request request = make_request("GET", target, {{"X-Real-IP", std::move(client)}});
    http::testing::serve_and_write(limited_, request, out);
    return out;
  }

  // Declared before limited_, which keeps a pointer to it, so the limiter is destroyed after the
  // engine.
  http::limits::RateLimiter limiter_;
  http::Engine limited_;
  std::vector<std::string> lines_;
};

// The first two requests go to different routes yet empty the same bucket, since the limit is held
// per client. Refusals also cover paths without a route, because the limit is checked before a
// redirect or a 404 is given.
TEST_F(RateLimitedEngine, RefusesOverTheLimitWithTheRateLimitFields) {
  EXPECT_EQ(ask("/", "203.0.113.5").status, 200);
  EXPECT_EQ(ask("/geo", "203.0.113.5").status, 200);
  const struct {
    const char* target;
    const char *type, *body;
  } refusals[] = {
      {"/json", "application/json; charset=utf-8", R"({"error":"too many requests"})"},
      {"/geo", "text/plain; charset=utf-8", "429 too many requests"},
      {"/json/", "text/plain; charset=utf-8", "429 too many requests"},  // a redirect's path
      {"/a/b/c", "text/plain; charset=utf-8", "429 too many requests"},  // a 404's
  };
  for (const auto& r : refusals) {
    const http::Response got = ask(r.target, "203.0.113.5");
    EXPECT_EQ(got.status, 429) << r.target;
    EXPECT_EQ(got.body, r.body) << r.target;
    EXPECT_EQ(*got.header("Content-Type"), r.type) << r.target;
    EXPECT_EQ(*got.header("Retry-After"), "1800") << r.target;  // the next token, half an hour on
    EXPECT_EQ(*got.header("RateLimit-Policy"), "client;q=2;w=3600") << r.target;
    EXPECT_EQ(*got.header("RateLimit"), "client;a=0;w=1800") << r.target;
  }
  // A new address is admitted while the first client is still refused, so one client's use does
  // not count against another.
  EXPECT_EQ(ask("/", "203.0.113.6").status, 200);  // another client has its own bucket
  // Every answer has its line, with the client of the header and the body sent.
  EXPECT_EQ(lines_, (std::vector<std::string>{"203.0.113.5 200 22", "203.0.113.5 200 29", "203.0.113.5 429 29",
                                              "203.0.113.5 429 21", "203.0.113.5 429 21", "203.0.113.5 429 21",
                                              "203.0.113.6 200 22"}));
  // Matches the four rows of the table; the three admitted requests are not counted.
  EXPECT_EQ(limiter_.refused(), 4u);
}

}  // namespace

namespace {

// Knows the names of the addresses it was given; counts what it was asked.
struct FakeHostNames final : http::HostNameSource {
  bool find(const netaddr::Address& address, http::HostName& out) override {
    // Counted before the comparison, so misses count too; the table below uses the total to prove
    // which requests reached the source at all.
    ++finds;
    if (address != known) return false;
    out = {"known.example", true};
    return true;
  }
  void wait(const netaddr::Address& address, http::Resume resume) override {
    waited.push_back(address);
    resumes.push_back(std::move(resume));
  }
  netaddr::Address known = netaddr::ipv4_address(198, 51, 100, 1);
  int finds = 0;
  std::vector<netaddr::Address> waited;
  std::vector<http::Resume> resumes;
};

// Hands out a resume function that does nothing and counts how many were asked for, since defer()
// should ask for one just when it really holds the request.
struct NoResumer final : http::Resumer {
  http::Resume resume_later() override {
    ++made;
    return [](http::HostName) {};
  }
  int made = 0;
};

TEST(EngineHostNames, OnlyTheRoutesThatShowTheNameWaitForIt) {
  http::Engine engine(http::Mode::test, http::testing::texts);
  engine.set_trusted_header("X-Real-IP");
  std::string seen;  // what the route found: the client address, and the name
  // Tells three states apart: "(none)" when defer() prepared no name, an empty name when the route
  // wanted one but it is not known, and the name itself with its confirmation. The copies
  // registered for the three routes all write to the same string.
  auto show = [&](Context& c) {
    const auto& h = c.request().host_name;
    seen = c.client_ip() + " " + (h ? h->name + (h->confirmed ? " confirmed" : "") : "(none)");
    c.string(200, seen);
  };
  engine.get("/json", show, "json");
  engine.get("/", show, "root");
  engine.get("/geo", show, "geo");
  engine.want_host_name("/json");
  // The root page wants the name for one kind of client only, so a request with another User-Agent
  // must neither wait nor consult the source.
  engine.want_host_name("/", [](const http::Request& r) { return r.headers.first("User-Agent") == "browser"; });
  EXPECT_THROW(engine.want_host_name("/nowhere"), std::invalid_argument);
  FakeHostNames names;
  engine.set_host_names(names);

  const struct {
    std::string method, path, ip, agent;
    bool deferred;
    int finds;  // the source's finds after the request
    std::string seen;
  } rows[] = {
      {"GET", "/json", "198.51.100.1", "", false, 1, "198.51.100.1 known.example confirmed"},  // cached
      {"GET", "/json", "198.51.100.2", "", true, 2, "198.51.100.2 "},  // served once resumed: no name yet here
      {"HEAD", "/json", "198.51.100.3", "", true, 3, "198.51.100.3 "},
      {"GET", "/", "198.51.100.4", "browser", true, 4, "198.51.100.4 "},
      {"GET", "/", "198.51.100.5", "curl/8", false, 4, "198.51.100.5 (none)"},  // the route's predicate
      {"GET", "/geo", "198.51.100.6", "", false, 4, "198.51.100.6 (none)"},
      {"POST", "/json", "198.51.100.7", "", false, 4, ""},
      {"GET", "/json", "not-an-address", "", false, 4, "not-an-address "},  // no address: no name, no wait
  };
  for (const auto& row : rows) {
    http::Request request =
        http::testing::make_request(row.method, row.path, {{"X-Real-IP", row.ip}, {"User-Agent", row.agent}});
    http::Response response;
    NoResumer later;
    // Cleared so that a request reaching no handler, like the POST row, is not credited with the
    // previous row's text.
    seen.clear();
    EXPECT_EQ(engine.defer(request, later), row.deferred) << row.path << " " << row.ip;
    // A resume function is taken exactly when the request is held, not for a name found at once.
    EXPECT_EQ(later.made, row.deferred ? 1 : 0) << row.ip;
    EXPECT_EQ(names.finds, row.finds) << row.ip;
    // Serves deferred rows as well, without a resume, to show that the route and client address
    // left on the request by defer() are picked up and the name is still empty.
    engine.serve(request, response);
    EXPECT_EQ(seen, row.seen) << row.ip;
  }
  // The three held rows are those ending in 2, 3 and 4; the source's own address was found, and
  // the others never asked.
  ASSERT_EQ(names.waited.size(), 3u);
  EXPECT_EQ(names.waited[0], netaddr::ipv4_address(198, 51, 100, 2));  // the address decided by the trusted header
}

// Marking a route is not enough: without a source defer() returns before touching the request, so
// neither a host name nor a client address is prepared.
TEST(EngineHostNames, WithoutASourceNothingIsDeferred) {
  http::Engine engine(http::Mode::test, http::testing::texts);
  engine.get(
      "/json", [](Context& c) { c.string(200, "x"); }, "json");
  engine.want_host_name("/json");
  http::Request request = http::testing::make_request("GET", "/json");
  NoResumer later;
  EXPECT_FALSE(engine.defer(request, later));
  EXPECT_FALSE(request.host_name);
  EXPECT_FALSE(request.client);
}

}  // namespace
