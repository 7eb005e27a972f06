/*
 * Checks the exact bytes that append_response() appends. The table of whole responses goes through
 * written(), which masks the one part that depends on the clock, the Date value. The date has its
 * own test, which compares it with format_http_date().
 */
#include "lib/http/server/response_writer.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

#include "lib/http/http_date.h"

namespace {

// The response with its Date value replaced by "D".
std::string written(const http::Response& r, bool head_only, http::ConnectionHeader c) {
  std::string out;
  http::append_response(out, r, head_only, c);
  // Only a date of the exact shape is masked: one in another form, or the handler's own "fixed",
  // stays and is compared as it is.
  return std::regex_replace(
      out, std::regex("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT"), "Date: D");
}

TEST(ResponseWriter, Responses) {
  http::Response plain;
  plain.headers = {{"Content-Type", "text/plain"}, {"X-Two", "a"}, {"X-Two", "b"}};
  plain.body = "hello";
  http::Response empty;
  // A 204 has neither body nor Content-Length, even though the handler set a body.
  empty.status = 204;
  empty.body = "dropped";
  http::Response odd;
  odd.status = 599;
  // CR and LF each become a blank and the outer blanks go, so the value ends as "a  Set-Cookie: b"
  // and cannot start a header of its own.
  odd.headers = {{"X-Inject", " a\r\nSet-Cookie: b "}, {"Date", "fixed"}};
  const struct {
    const http::Response& response;
    bool head_only;
    http::ConnectionHeader connection;
    const char* want;
  } cases[] = {
      {plain, false, http::ConnectionHeader::none,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Two: a\r\nX-Two: b\r\nDate: D\r\nContent-Length: "
       "5\r\n\r\nhello"},
      {plain, true, http::ConnectionHeader::close,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Two: a\r\nX-Two: b\r\nDate: D\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\n"},
      {empty, false, http::ConnectionHeader::keep_alive,
       "HTTP/1.1 204 No Content\r\nDate: D\r\nConnection: keep-alive\r\n\r\n"},
      {odd, false, http::ConnectionHeader::none,
       "HTTP/1.1 599 status code 599\r\nX-Inject: a  Set-Cookie: b\r\nDate: fixed\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.response, c.head_only, c.connection), c.want);
}

TEST(ResponseWriter, DateIsImfFixdate) {
  http::Response r;
  std::string out;
  std::time_t before = std::time(nullptr);
  http::append_response(out, r, false, http::ConnectionHeader::none);
  std::time_t after = std::time(nullptr);
  // Skips the 6 characters of "Date: " and takes the 29 of the fixed-length date. The second may
  // change during the call, so the time before or after it may match.
  std::string date = out.substr(out.find("Date: ") + 6, 29);
  EXPECT_TRUE(date == http::format_http_date(before) || date == http::format_http_date(after)) << date;
}

}  // namespace
