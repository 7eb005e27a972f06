#include "lib/http/server/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Status = http::RequestReader::Status;

// Feeds `input` to a reader `step` bytes at a time and lists what came out: each ready
// request's target ("+left" when its body was left unread), then "error" on failure.
std::vector<std::string> run(std::string_view input, std::size_t step, std::size_t max_header = 1 << 20) {
  http::RequestReader reader(max_header);
  http::Request request;
  std::vector<std::string> out;
  for (;;) {
    Status s = reader.next(request);
    if (s == Status::ready) {
      out.push_back(request.target + (reader.body_left() ? "+left" : ""));
      if (reader.body_left()) return out;
      continue;
    }
    if (s == Status::failed) {
      out.push_back("error");
      return out;
    }
    if (input.empty()) return out;
    auto space = reader.space();
    std::size_t n = std::min({step, space.size(), input.size()});
    std::memcpy(space.data(), input.data(), n);
    reader.commit(n);
    input.remove_prefix(n);
  }
}

TEST(RequestReader, ReadsPipelinedRequestsAndDropsTheirBodies) {
  const std::string input =
      "POST /1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nGET /xPOST /2 HTTP/1.1\r\nHost: h\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3;ext=1\r\nGET\r\n0\r\nTrailer: x\r\n\r\nGET /3 HTTP/1.0\r\n\r\n";
  const std::vector<std::string> want = {"/1", "/2", "/3"};
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, input.size()}) EXPECT_EQ(run(input, step), want) << step;
}

TEST(RequestReader, LeavesLargeOrAwaitedBodiesUnread) {
  const struct {
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 262144\r\n\r\nxx", {"/big+left"}},
      {"POST /fits HTTP/1.1\r\nHost: h\r\nContent-Length: 262143\r\n\r\n" + std::string(262143, 'x') +
           "GET /next HTTP/1.1\r\nHost: h\r\n\r\n",
       {"/fits", "/next"}},
      {"POST /wait HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nxx", {"/wait+left"}},
      {"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n40001\r\n" + std::string(0x40001, 'x'),
       {"/c+left"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.input, 4096), c.want) << c.input.substr(0, 40);
}

// A body read before the answer that is not well-formed chunked coding fails the
// request (400, then the connection closes): nothing after it can be trusted to
// start a request.
TEST(RequestReader, AMalformedChunkedBodyFailsTheRequest) {
  const std::string head = "POST /bad HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string next = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const char* body : {
           "00000000000000005\r\nhello\r\n0\r\n\r\n",  // 17 hex digits
           "-5\r\nhello\r\n0\r\n\r\n",
           "zz\r\n",
           "5;ext\rx\r\nhello\r\n0\r\n\r\n",  // a bare CR in an extension
           "5\r\nhelloXX\r\n0\r\n\r\n",       // data past the chunk
           "5\r\nhello0\r\n\r\n",
       }) {
    for (std::size_t step : {std::size_t{1}, std::size_t{4096}})
      EXPECT_EQ(run(head + body + next, step), (std::vector<std::string>{"error"})) << body << " by " << step;
  }
  EXPECT_EQ(run(head + "0000000000000005\r\nhello\r\n0\r\n\r\n" + next, 1),
            (std::vector<std::string>{"/bad", "/smuggled"}));  // 16 digits are a size
}

TEST(RequestReader, EmptyLinesBeforeARequestLineAreIgnored) {
  const struct {
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n", {"/a"}},
      {"\n\r\n\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n", {"/a"}},
      {"POST /1 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n",
       {"/1", "/2"}},
      {"\rGET /a HTTP/1.1\r\nHost: h\r\n\r\n", {"error"}},
      {" \r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n", {"error"}},
  };
  for (const auto& c : cases)
    for (std::size_t step : {std::size_t{1}, std::size_t{4096}}) EXPECT_EQ(run(c.input, step), c.want) << c.input;
}

TEST(RequestReader, HeaderLimit) {
  const std::string line = "GET / HTTP/1.1\r\nHost: h\r\n";
  std::string head = line + "X: " + std::string(100 - line.size() - 7, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 100u);
  EXPECT_EQ(run(head, 1, 100), (std::vector<std::string>{"/"}));
  EXPECT_EQ(run(head, 1, 99), (std::vector<std::string>{"error"}));

  // Without an end of head, reading stops before the limit plus its slack.
  http::RequestReader reader(100);
  http::Request request;
  std::size_t total = 0;
  while (reader.next(request) == Status::need_more) {
    auto space = reader.space();
    ASSERT_FALSE(space.empty());
    std::memset(space.data(), 'a', space.size());
    reader.commit(space.size());
    total += space.size();
  }
  EXPECT_EQ(reader.error(), http::ReadError::header_too_large);
  EXPECT_GT(total, 100u);
  EXPECT_LE(total, 100u + http::RequestReader::read_slack);
}

TEST(RequestReader, AbandonedBodyAndFailureEndTheInput) {
  http::RequestReader reader(1 << 20);
  http::Request request;
  std::string input = "POST /cut HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc";
  auto space = reader.space();
  std::memcpy(space.data(), input.data(), input.size());
  reader.commit(input.size());
  EXPECT_EQ(reader.next(request), Status::need_more);
  EXPECT_TRUE(reader.in_body());
  reader.abandon_body();
  EXPECT_EQ(reader.next(request), Status::ready);
  EXPECT_TRUE(reader.body_left());
  EXPECT_EQ(reader.next(request), Status::failed);

  EXPECT_EQ(run("GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", 1), (std::vector<std::string>{"error"}));
}

// A reader is at rest, and may wait in a pool for any connection, only between
// requests with nothing of the next one read; restarted, it reads the next afresh.
TEST(RequestReader, RestsOnlyBetweenRequests) {
  struct Case {
    const char* input;
    bool at_rest;
  } cases[] = {
      {"", true},
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nG", false},                         // the next one begun
      {"GET /a HTTP/1.1\r\nHost: x", false},                                  // a head cut short
      {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab", false},  // a body being read
      {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", true},
      {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    http::RequestReader reader(1 << 20);
    http::Request request;
    std::string_view input(c.input);
    auto space = reader.space();
    std::memcpy(space.data(), input.data(), input.size());
    reader.commit(input.size());
    while (reader.next(request) == Status::ready && !reader.body_left()) {
    }
    EXPECT_EQ(reader.at_rest(), c.at_rest);
    if (!reader.at_rest()) continue;
    reader.restart(64);
    const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
    space = reader.space();
    std::memcpy(space.data(), next.data(), next.size());
    reader.commit(next.size());
    ASSERT_EQ(reader.next(request), Status::ready);
    EXPECT_EQ(request.target, "/next");
  }
}

TEST(ChunkedDecoder, Framing) {
  const struct {
    const char* body;
    http::ChunkedDecoder::Status want;
    std::size_t used;  // bytes consumed
  } cases[] = {
      {"0\r\n\r\nrest", http::ChunkedDecoder::Status::done, 5},
      {"5\r\nhello\r\n0\r\n\r\n", http::ChunkedDecoder::Status::done, 15},
      {"A;name=\"v\"\r\n0123456789\r\n0\r\nX: 1\r\nY: 2\r\n\r\n", http::ChunkedDecoder::Status::done, 41},
      {"2\nab\r\n0\n\n", http::ChunkedDecoder::Status::done, 9},
      {"5\r\nhel", http::ChunkedDecoder::Status::more, 6},
      {"\r\n", http::ChunkedDecoder::Status::error, 1},
      {"g\r\n", http::ChunkedDecoder::Status::error, 1},
      {"2\r\nabc\r\n", http::ChunkedDecoder::Status::error, 6},
      {"11111111111111111\r\n", http::ChunkedDecoder::Status::error, 17},
  };
  for (const auto& c : cases) {
    http::ChunkedDecoder d;
    std::string_view body(c.body);
    EXPECT_EQ(d.feed(body), c.used) << c.body;
    EXPECT_EQ(d.status(), c.want) << c.body;
  }
}

}  // namespace
