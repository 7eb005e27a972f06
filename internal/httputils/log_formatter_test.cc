#include "internal/httputils/log_formatter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "internal/httputils/log_anonymize.h"

namespace {

using korvel::httputils::anonymizeAddress;
using korvel::httputils::anonymizeAddressList;
using korvel::httputils::GetJSONLogFormatter;
using korvel::httputils::GetLogFormatter;
using korvel::httputils::LogFormat;
using korvel::httputils::MakeLogFormatter;
using korvel::httputils::normalizeLog;

std::chrono::system_clock::time_point at(std::time_t unix_seconds) {
  return std::chrono::system_clock::from_time_t(unix_seconds);
}

void setZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// Each test formats its own instants: the per-thread cache keys on the second.
class LogFormatter : public testing::Test {
 protected:
  void SetUp() override {
    setZone("UTC0");
    request_.proto = "HTTP/1.1";
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  http::LogParams params(std::time_t when) {
    http::LogParams p;
    p.request = &request_;
    p.time_stamp = at(when);
    p.client_ip = "203.0.113.7";
    p.method = "GET";
    p.path = "/";
    return p;
  }

  http::Request request_;
};

TEST_F(LogFormatter, ExampleLine) {
  setZone("CET-1");  // one hour ahead of UTC
  request_.headers.add("User-Agent", "curl/8.4.0");
  auto p = params(1709539507);  // 2024-03-04 08:05:07 UTC
  p.path = "/json?pretty=1";
  p.body_size = 412;
  p.latency_ns = 183221;
  EXPECT_EQ(GetLogFormatter(p),
            "203.0.113.7 - [04/Mar/2024:09:05:07 +0100] \"GET /json?pretty=1 HTTP/1.1\" 200 412 183221 - "
            "\"curl/8.4.0\" \"-\" \"-\"\n");
}

TEST_F(LogFormatter, TimeStampMonthsAndZones) {
  const struct {
    const char* zone;
    std::time_t when;
    std::string_view want;
  } cases[] = {
      {"UTC0", 1704067200, "01/Jan/2024:00:00:00 +0000"},
      {"UTC0", 1707998400, "15/Feb/2024:12:00:00 +0000"},
      {"UTC0", 1710504000, "15/Mar/2024:12:00:00 +0000"},
      {"UTC0", 1713182400, "15/Apr/2024:12:00:00 +0000"},
      {"UTC0", 1715774400, "15/May/2024:12:00:00 +0000"},
      {"UTC0", 1718452800, "15/Jun/2024:12:00:00 +0000"},
      {"UTC0", 1721044800, "15/Jul/2024:12:00:00 +0000"},
      {"UTC0", 1723723200, "15/Aug/2024:12:00:00 +0000"},
      {"UTC0", 1726401600, "15/Sep/2024:12:00:00 +0000"},
      {"UTC0", 1728993600, "15/Oct/2024:12:00:00 +0000"},
      {"UTC0", 1730419200, "01/Nov/2024:00:00:00 +0000"},
      {"UTC0", 1733011200, "01/Dec/2024:00:00:00 +0000"},
      {"UTC0", 1735689599, "31/Dec/2024:23:59:59 +0000"},
      {"EST5", 1704067201, "31/Dec/2023:19:00:01 -0500"},
      {"IST-5:30", 1704067202, "01/Jan/2024:05:30:02 +0530"},
      {"NST3:30", 1704067203, "31/Dec/2023:20:30:03 -0330"},
      {"UTC0", 0, "01/Jan/1970:00:00:00 +0000"},
  };
  for (const auto& c : cases) {
    setZone(c.zone);
    const std::string line = GetLogFormatter(params(c.when));
    EXPECT_EQ(line.substr(line.find('[') + 1, c.want.size() + 1), std::string(c.want) + "]") << c.zone << " " << c.when;
  }
}

TEST_F(LogFormatter, TimeStampDropsFractionsOfASecond) {
  using std::chrono::milliseconds;
  const struct {
    std::chrono::system_clock::time_point when;
    std::string_view want;
  } cases[] = {
      {at(1709539511) + milliseconds(999), "[04/Mar/2024:08:05:11 +0000]"},
      {at(1709539511) + milliseconds(1), "[04/Mar/2024:08:05:11 +0000]"},
      {at(1709539512), "[04/Mar/2024:08:05:12 +0000]"},
      {at(0) - milliseconds(1), "[31/Dec/1969:23:59:59 +0000]"},
  };
  for (const auto& c : cases) {
    auto p = params(0);
    p.time_stamp = c.when;
    EXPECT_NE(GetLogFormatter(p).find(c.want), std::string::npos) << c.want;
  }
}

TEST_F(LogFormatter, NumbersAndEmptyFields) {
  auto p = params(1709539508);
  p.status = 404;
  p.body_size = -1;
  p.latency_ns = 2500000000;
  p.client_ip = "";
  p.method = "POST";
  p.path = "/x/y/z";
  EXPECT_EQ(GetLogFormatter(p),
            " - [04/Mar/2024:08:05:08 +0000] \"POST /x/y/z HTTP/1.1\" 404 -1 2500000000 - \"-\" \"-\" \"-\"\n");
  p.request = nullptr;
  EXPECT_EQ(GetLogFormatter(p),
            " - [04/Mar/2024:08:05:08 +0000] \"POST /x/y/z \" 404 -1 2500000000 - \"-\" \"-\" \"-\"\n");
}

TEST_F(LogFormatter, HeaderAndErrorFields) {
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;
    std::string_view want_tail;
  } cases[] = {
      {{}, "", R"( - "-" "-" "-")"},
      {{{"Referer", ""}, {"User-Agent", ""}}, "", R"( - "-" "-" "-")"},
      {{{"X-Forwarded-For", ""}}, "", R"( - "-" "" "-")"},
      {{{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}},
       "",
       R"( - "-" "198.51.100.1, 10.0.0.1, 10.0.0.2" "-")"},
      {{{"Referer", "http://a.example/x y"},
        {"Referer", "second"},
        {"User-Agent", "a \"quoted\" agent"},
        {"User-Agent", "second"}},
       "",
       R"( http://a.example/x\x20y "a \x22quoted\x22 agent" "-" "-")"},
      {{}, "Error #01: write: broken pipe\n", " - \"-\" \"-\" \"Error #01: write: broken pipe\n\""},
  };
  for (const auto& c : cases) {
    request_.headers.clear();
    for (const auto& [name, value] : c.headers) request_.headers.add(name, value);
    auto p = params(1709539509);
    p.error_message = c.error;
    const std::string line = GetLogFormatter(p);
    const std::string want =
        "203.0.113.7 - [04/Mar/2024:08:05:09 +0000] \"GET / HTTP/1.1\" 200 -1 0" + std::string(c.want_tail) + "\n";
    EXPECT_EQ(line, want);
  }
}

TEST_F(LogFormatter, ControlBytesOfRequestFieldsAreEscaped) {
  request_.proto = "HTTP/1.1\r";
  request_.headers.add("Referer", "r\x01");
  request_.headers.add("User-Agent", "evil\n203.0.113.9 - [x] \"GET / HTTP/1.1\" 200 0 0 - \"-\" \"-\" \"-\"");
  request_.headers.add("X-Forwarded-For", std::string("a\0b", 3));
  auto p = params(1709539510);
  p.client_ip = "\x1b[31m";
  p.method = "G\tT";
  p.path = "/a\nb \"q\" \xc3\xa9\x7f";
  EXPECT_EQ(
      GetLogFormatter(p),
      "\\x1B[31m - [04/Mar/2024:08:05:10 +0000] \"G\\x09T /a\\x0Ab \\x22q\\x22 \xc3\xa9\\x7F HTTP/1.1\\x0D\" 200 -1 0 "
      "r\\x01 \"evil\\x0A203.0.113.9 - [x] \\x22GET / HTTP/1.1\\x22 200 0 0 - \\x22-\\x22 \\x22-\\x22 \\x22-\\x22\" "
      "\"a\\x00b\" \"-\"\n");
}

// A request cannot forge the fields of its own line: the quote that would end a
// quoted field, the backslash that would fake an escape, and the blank that would end
// an unquoted field (the client address from a trusted header, the Referer).
TEST_F(LogFormatter, RequestsCannotForgeFields) {
  request_.headers.add("User-Agent", "curl/8\" \"-\" \"forged-xff");
  request_.headers.add("Referer", "http://a.example/ 200 \\x41");
  auto p = params(1709539512);
  p.client_ip = "1.2.3.4 - [x]";
  p.path = "/a\" 200 99";
  EXPECT_EQ(GetLogFormatter(p),
            "1.2.3.4\\x20-\\x20[x] - [04/Mar/2024:08:05:12 +0000] \"GET /a\\x22 200 99 HTTP/1.1\" 200 -1 0 "
            "http://a.example/\\x20200\\x20\\x5Cx41 \"curl/8\\x22 \\x22-\\x22 \\x22forged-xff\" \"-\" \"-\"\n");
}

// Fields are scanned eight bytes at a time: every byte value at every place of a
// field longer than two such words, against the rule itself, in a quoted field (the
// path) and in an unquoted one (the Referer).
TEST_F(LogFormatter, EveryByteToEscapeIsFoundWhereverItStands) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool quoted = byte < 0x20 || byte == 0x7F || byte == '"' || byte == '\\';
    const bool bare = quoted || byte == ' ';
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", byte);
    for (size_t at = 0; at < 19; ++at) {
      std::string field(19, 'a');
      field[at] = c;
      std::string want_path = field, want_referer = field;
      if (quoted) want_path.replace(at, 1, hex);
      if (bare) want_referer.replace(at, 1, hex);
      request_.headers.clear();
      request_.headers.add("Referer", field);
      auto p = params(1709539511);
      p.path = field;
      const std::string line = GetLogFormatter(p);
      const size_t start = line.find("\"GET ") + 5;
      ASSERT_EQ(line.substr(start, want_path.size() + 1), want_path + " ") << "byte " << byte << " at " << at;
      const size_t referer = line.find(" 200 -1 0 ") + 10;
      ASSERT_EQ(line.substr(referer, want_referer.size() + 2), want_referer + " \"") << "byte " << byte << " at " << at;
    }
  }
}

// A line is written in one pass into room for the most its fields can take: on the
// stack up to 2 KiB, else in a string of its own. Fields made only of bytes to escape
// (each taking four) give the longest lines, on both sides of that size.
TEST_F(LogFormatter, LinesOfEveryLengthAreWholeWhereverTheyAreWritten) {
  for (size_t n : {0, 1, 50, 100, 110, 120, 130, 1000}) {
    std::string hexes;
    for (size_t i = 0; i < n; ++i) hexes += "\\x01";
    request_.headers.clear();
    request_.headers.add("User-Agent", std::string(n, '\x01'));
    request_.headers.add("Referer", std::string(n, ' '));
    request_.headers.add("X-Forwarded-For", std::string(n, '"'));
    request_.headers.add("X-Forwarded-For", "b");
    auto p = params(1709539512);
    p.path = std::string(n, '\\');
    p.error_message = std::string(n, 'e');
    std::string referer, quotes, backslashes;
    for (size_t i = 0; i < n; ++i) referer += "\\x20", quotes += "\\x22", backslashes += "\\x5C";
    EXPECT_EQ(GetLogFormatter(p), "203.0.113.7 - [04/Mar/2024:08:05:12 +0000] \"GET " + backslashes +
                                      " HTTP/1.1\" 200 -1 0 " + (n ? referer : "-") + " \"" + (n ? hexes : "-") +
                                      "\" \"" + quotes + ", b\" \"" + (n ? std::string(n, 'e') : "-") + "\"\n")
        << n;
  }
}

TEST(NormalizeLog, TextsAndLists) {
  EXPECT_EQ(normalizeLog(std::string_view()), "-");
  EXPECT_EQ(normalizeLog("x"), "x");
  EXPECT_EQ(normalizeLog(" "), " ");
  const struct {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{}, "-"}, {{""}, ""}, {{"a"}, "a"}, {{"a", ""}, "a, "}, {{"a", "b, c", "d"}, "a, b, c, d"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeLog(c.in), c.want);
}

TEST_F(LogFormatter, JSONExampleLine) {
  setZone("CET-1");
  request_.headers.add("User-Agent", "curl/8.4.0");
  request_.headers.add("X-Forwarded-For", "198.51.100.1");
  request_.headers.add("X-Forwarded-For", "10.0.0.1, 10.0.0.2");
  auto p = params(1709539507);
  p.path = "/json?pretty=1";
  p.body_size = 412;
  p.latency_ns = 2'500'183'221;
  p.error_message = "Error #01: write: broken pipe\n";
  EXPECT_EQ(GetJSONLogFormatter(p),
            "{\"time\":\"2024-03-04T09:05:07+01:00\",\"client\":\"203.0.113.7\",\"method\":\"GET\",\"uri\":\"/json?"
            "pretty=1\",\"protocol\":\"HTTP/1.1\",\"status\":200,\"body_bytes\":412,\"duration_seconds\":2.500183221,"
            "\"referer\":\"\",\"user_agent\":\"curl/8.4.0\",\"x_forwarded_for\":\"198.51.100.1, 10.0.0.1, 10.0.0.2\","
            "\"error\":\"Error #01: write: broken pipe\\n\"}\n");
  setZone("UTC0");
  auto q = params(1709539508);
  q.request = nullptr;
  q.latency_ns = 183221;
  EXPECT_EQ(GetJSONLogFormatter(q),
            "{\"time\":\"2024-03-04T08:05:08+00:00\",\"client\":\"203.0.113.7\",\"method\":\"GET\",\"uri\":\"/\","
            "\"protocol\":\"\",\"status\":200,\"body_bytes\":-1,\"duration_seconds\":0.000183221,\"referer\":\"\","
            "\"user_agent\":\"\",\"x_forwarded_for\":\"\",\"error\":\"\"}\n");
}

// What a request may hold comes out as JSON text: quotes, backslashes, control bytes,
// bytes that are no UTF-8, and text that is.
TEST_F(LogFormatter, JSONEscapesWhatTheRequestHeld) {
  const struct {
    std::string agent, want;
  } cases[] = {
      {"a\"b\\c", R"(a\"b\\c)"},
      {std::string("\x01\n\r\t\x1f\x7f", 6), R"(\u0001\n\r\t\u001f)"
                                             "\x7f"},
      {"\xff\xfe ok \xc3", R"(\ufffd\ufffd ok \ufffd)"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"<script>&", R"(\u003cscript\u003e\u0026)"},
  };
  for (const auto& c : cases) {
    request_.headers = {};
    request_.headers.add("User-Agent", c.agent);
    const std::string line = GetJSONLogFormatter(params(1709539600));
    EXPECT_NE(line.find(",\"user_agent\":\"" + c.want + "\","), std::string::npos) << line;
  }
}

TEST(LogAnonymize, AddressesToTheirPrefixes) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"203.0.113.7", "203.0.113.0"},
      {"10.1.2.255", "10.1.2.0"},
      {"2001:db8:1:2::7", "2001:db8:1::"},
      {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", "2001:db8:aaaa::"},
      {"::1", "::"},
      {"::ffff:192.0.2.9", "192.0.2.0"},
      {"", ""},
      {"unknown", "unknown"},
      {"203.0.113.7:443", "203.0.113.7:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(anonymizeAddress(c.in), c.want) << c.in;
  EXPECT_EQ(anonymizeAddressList("198.51.100.1, 10.0.0.1,2001:db8::5 ,  x"), "198.51.100.0, 10.0.0.0,2001:db8:: ,  x");
  EXPECT_EQ(anonymizeAddressList(""), "");
}

TEST_F(LogFormatter, AnonymizedLinesInBothFormats) {
  request_.headers.add("X-Forwarded-For", "198.51.100.23, 2001:db8:5:6::1");
  auto p = params(1709539700);
  p.client_ip = "2001:db8:1:2::7";
  const std::string text = MakeLogFormatter(LogFormat::text, true)(p);
  EXPECT_EQ(text.substr(0, 16), "2001:db8:1:: - [");
  EXPECT_NE(text.find("\"198.51.100.0, 2001:db8:5::\""), std::string::npos) << text;
  const std::string json = MakeLogFormatter(LogFormat::json, true)(p);
  EXPECT_NE(json.find("\"client\":\"2001:db8:1::\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"x_forwarded_for\":\"198.51.100.0, 2001:db8:5::\""), std::string::npos) << json;
  EXPECT_EQ(MakeLogFormatter(LogFormat::text, false)(p), GetLogFormatter(p));
  EXPECT_EQ(MakeLogFormatter(LogFormat::json, false)(p), GetJSONLogFormatter(p));
}

}  // namespace
