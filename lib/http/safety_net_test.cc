#include "lib/http/safety_net.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>

#include "lib/http/engine.h"
#include "lib/http/test_util.h"

namespace {

using http::Context;
using http::testing::CapturedFd;
using http::testing::make_request;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

[[gnu::noinline]] void throw_from_here() {
  throw std::runtime_error("lookup exploded");  // the listing's first frame points at this line
}
constexpr int throw_line = __LINE__ - 2;

struct Outcome {
  http::Response response;
  std::vector<http::LogParams> logged;
  std::string report;
};

Outcome serve(http::Mode mode, http::HandlerFunc handler, http::Request request = make_request("GET", "/boom")) {
  CapturedFd log, reports;
  Outcome out;
  http::Engine engine(mode, http::testing::texts, -1);
  engine.use_logger(
      [&out](const http::LogParams& p) {
        out.logged.push_back(p);
        return std::string();
      },
      log.fd());
  engine.use_recovery(reports.fd());
  engine.get("/boom", handler, "boom");
  engine.get(
      "/fine", [](Context& c) { c.string(200, "fine"); }, "fine");
  http::testing::serve_and_write(engine, request, out.response);
  // The engine goes on serving after a failure.
  http::Request next = make_request("GET", "/fine");
  http::Response fine;
  http::testing::serve_and_write(engine, next, fine);
  EXPECT_EQ(fine.body, "fine");
  out.report = reports.text();
  return out;
}

TEST(SafetyNet, FailureBeforeReplyAnswers500WithEmptyBody) {
  const Outcome o = serve(http::Mode::release, [](Context&) { throw_from_here(); });
  EXPECT_EQ(o.response.status, 500);
  EXPECT_EQ(o.response.body, "");
  EXPECT_TRUE(o.response.headers.empty());
  ASSERT_EQ(o.logged.size(), 2u);
  EXPECT_EQ(o.logged[0].status, 500);
  EXPECT_EQ(o.logged[0].body_size, 0);
  EXPECT_EQ(o.logged[0].error_message, "");
}

TEST(SafetyNet, PartialReplyStandsAndOnlyTheRecordedStatusChanges) {
  const Outcome o = serve(http::Mode::release, [](Context& c) {
    c.string(200, "half");
    throw_from_here();
  });
  EXPECT_EQ(o.response.status, 200);
  EXPECT_EQ(o.response.body, "half");
  EXPECT_EQ(o.logged[0].status, 500);
  EXPECT_EQ(o.logged[0].body_size, 4);
}

TEST(SafetyNet, ReleaseReportHasTheFixedFormAndTheThrowingFrameFirst) {
  const Outcome o = serve(http::Mode::release, [](Context&) { throw_from_here(); });
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2}";
  const std::string clock = "[0-9]{2}:[0-9]{2}:[0-9]{2}";
  EXPECT_THAT(o.report, MatchesRegex("\n\n\x1b\\[31m" + stamp + " " + clock + " \\[Recovery\\] " + stamp + " - " +
                                     clock + " panic recovered:\nlookup exploded\n(.|\n)*\x1b\\[0m\n"));
  EXPECT_THAT(o.report, Not(HasSubstr("GET /boom")));  // no request dump outside debug mode
  const std::size_t listing = o.report.find("lookup exploded\n") + 16;
  const std::string first_frame = o.report.substr(listing, o.report.find('\n', listing) - listing);
  EXPECT_THAT(first_frame, MatchesRegex(".*safety_net_test\\.cc:" + std::to_string(throw_line) + " \\(0x[0-9a-f]+\\)"));
  EXPECT_THAT(o.report.substr(listing),
              HasSubstr("throw_from_here(): throw std::runtime_error(\"lookup exploded\");  // the listing's"));
}

TEST(SafetyNet, DebugReportDumpsTheRequestWithCredentialsMasked) {
  http::Request r = make_request("GET", "/boom?x=1",
                                 {{"Authorization", "Basic c2VjcmV0"},
                                  {"Cookie", "session=secret"},
                                  {"Proxy-Authorization", "secret"},
                                  {"X-B", "2"},
                                  {"Accept", "*/*"},
                                  {"X-B", "3"}});
  const Outcome o = serve(
      http::Mode::debug, [](Context&) { throw_from_here(); }, std::move(r));
  EXPECT_THAT(o.report, HasSubstr(" panic recovered:\n"
                                  "GET /boom?x=1 HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nAuthorization: *\r\n"
                                  "Cookie: *\r\nProxy-Authorization: *\r\nX-B: 2\r\nX-B: 3\r\n\r\n\n"
                                  "lookup exploded\n"));
  EXPECT_THAT(o.report, Not(HasSubstr("secret")));
  EXPECT_THAT(o.report, Not(HasSubstr("c2VjcmV0")));
}

TEST(SafetyNet, BrokenConnectionIsLoggedAsAnErrorAndNothingMoreIsSent) {
  const struct {
    http::HandlerFunc handler;
    const char* text;
  } cases[] = {
      {[](Context&) { throw std::system_error(EPIPE, std::system_category(), "write tcp"); }, "write tcp: Broken pipe"},
      {[](Context& c) {
         c.string(200, "part");
         throw boost::system::system_error(ECONNRESET, boost::system::system_category(), "write");
       },
       "write: Connection reset by peer [system:104]"},
  };
  for (const auto& c : cases) {
    const Outcome o = serve(http::Mode::release, c.handler);
    EXPECT_NE(o.response.status, 500) << c.text;
    EXPECT_EQ(o.logged[0].status, 200) << c.text;
    EXPECT_EQ(o.logged[0].error_message, "Error #01: " + std::string(c.text) + "\n");
    EXPECT_THAT(o.report, StartsWith("\n\n\x1b[31m"));
    EXPECT_THAT(o.report, ContainsRegex("^\n\n\x1b\\[31m[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} write"));
    EXPECT_THAT(o.report,
                HasSubstr(" " + std::string(c.text) + "\nGET /boom HTTP/1.1\r\nHost: example.test\r\n\r\n\x1b[0m\n"));
    EXPECT_THAT(o.report, Not(HasSubstr("[Recovery]")));
  }
}

// The line waits for the server's word on the write: it shows the body bytes the
// connection took and the failure, and a broken connection is reported with the dump.
TEST(SafetyNet, AFailedWriteIsLoggedAsWrittenAndABrokenConnectionReported) {
  const std::string reset = "write tcp 192.0.2.1:80->192.0.2.7:40000: write: connection reset by peer";
  const struct {
    const char* path;
    http::WriteResult result;
    int status;
    std::int64_t body_size;
    std::string error_message;
    bool reported;
    std::string debug;
  } cases[] = {
      {"/fine", {4, {}}, 200, 4, "", false, ""},
      {"/fine", {1, reset}, 200, 1, "Error #01: " + reset + "\n", true, ""},
      {"/fine",
       {0, "write tcp 192.0.2.1:80->192.0.2.7:40000: write: broken pipe"},
       200,
       0,
       "Error #01: write tcp 192.0.2.1:80->192.0.2.7:40000: write: broken pipe\n",
       true,
       ""},
      {"/fine",
       {2, "write tcp 192.0.2.1:80->192.0.2.7:40000: i/o timeout"},
       200,
       2,
       "Error #01: write tcp 192.0.2.1:80->192.0.2.7:40000: i/o timeout\n",
       false,
       ""},
      // The engine's own 404 text is written after the chain: its failure is ignored.
      {"/none",
       {0, reset},
       404,
       -1,
       "",
       false,
       "[DEMO-debug] cannot write message to writer during serve error: " + reset + "\n"},
  };
  for (const auto& c : cases) {
    CapturedFd log, reports, debug;
    std::vector<http::LogParams> logged;
    http::Engine engine(http::Mode::debug, http::testing::texts, debug.fd());
    engine.use_logger(
        [&logged](const http::LogParams& p) {
          logged.push_back(p);
          return std::string("line\n");
        },
        log.fd());
    engine.use_recovery(reports.fd());
    engine.get(
        "/fine", [](Context& ctx) { ctx.string(200, "fine"); }, "fine");
    const std::size_t before = debug.text().size();
    http::Request request = make_request("GET", c.path);
    http::Response response;
    engine.serve(request, response);
    EXPECT_TRUE(logged.empty()) << "the line is made before the write";
    engine.written(request, response, c.result);
    ASSERT_EQ(logged.size(), 1u) << c.result.error;
    EXPECT_EQ(logged[0].status, c.status) << c.result.error;
    EXPECT_EQ(logged[0].body_size, c.body_size) << c.result.error;
    EXPECT_EQ(logged[0].error_message, c.error_message);
    EXPECT_EQ(log.text(), "line\n");
    if (c.reported) {
      EXPECT_THAT(reports.text(), MatchesRegex("\n\n\x1b\\[31m[0-9/]{10} [0-9:]{8} " + std::string(c.result.error) +
                                               "\nGET /fine HTTP/1.1\r\nHost: example.test\r\n\r\n\x1b\\[0m\n"));
    } else {
      EXPECT_EQ(reports.text(), "") << c.result.error;
    }
    EXPECT_EQ(debug.text().substr(before), c.debug);
  }
}

TEST(SafetyNet, OtherSystemErrorsAndNonStandardFailuresAnswer500) {
  const Outcome refused = serve(
      http::Mode::release, [](Context&) { throw std::system_error(ECONNREFUSED, std::system_category(), "dial"); });
  EXPECT_EQ(refused.response.status, 500);
  EXPECT_EQ(refused.logged[0].error_message, "");
  const Outcome odd = serve(http::Mode::test, [](Context&) { throw 42; });
  EXPECT_EQ(odd.response.status, 500);
  EXPECT_THAT(odd.report, HasSubstr("panic recovered:\nunknown failure (not a std::exception)\n"));
}

// A client can cause a report at will, as long as its head: at most
// reports_per_second are written in a second, and one summary line tells how many
// were left out once that second is over; the next second reports again.
TEST(SafetyNet, ReportsAreBoundedASecondWithASummaryOfTheRest) {
  CapturedFd log, reports;
  const auto count = [&reports](std::string_view what) {
    std::size_t n = 0;
    const std::string text = reports.text();
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  };
  {
    http::Engine engine(http::Mode::release, http::testing::texts, -1);
    engine.use_logger([](const http::LogParams&) { return std::string(); }, log.fd());
    engine.use_recovery(reports.fd());
    engine.get(
        "/boom", [](Context&) { throw_from_here(); }, "boom");
    const auto burst = [&engine](int n) {
      for (int i = 0; i < n; ++i) {
        http::Request request = make_request("GET", "/boom");
        http::Response response;
        http::testing::serve_and_write(engine, request, response);
        EXPECT_EQ(response.status, 500);  // answered alike, reported or not
      }
    };
    const auto start = std::chrono::steady_clock::now();
    burst(50);
    EXPECT_EQ(count("panic recovered:"), http::reports_per_second);
    EXPECT_EQ(count("reports left out"), 0u) << "the summary comes once the second is over";
    while (count("reports left out") == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
    EXPECT_THAT(reports.text(),
                ContainsRegex("\n[0-9/]{10} [0-9:]{8} \\[Recovery\\] 40 reports left out \\(at most 10 a second are "
                              "written\\)\n$"));
    burst(3);
    EXPECT_EQ(count("panic recovered:"), http::reports_per_second + 3);
    burst(http::reports_per_second);
  }  // the engine goes: what was left out is told at once
  EXPECT_EQ(count("panic recovered:"), 2 * http::reports_per_second);
  EXPECT_THAT(reports.text(), ContainsRegex("\\] 3 reports left out \\(at most 10 a second are written\\)\n$"));
}

}  // namespace
