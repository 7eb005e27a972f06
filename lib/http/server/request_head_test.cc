/*
 * Checks http::parse_request_head against tables of raw request heads: what it writes into a
 * Request, what it reports about the connection and the body, and which ReadError a faulty head
 * gets. A row is a head plus the wanted results, and a loop parses each row into a fresh Request,
 * so rows do not depend on one another. headers_text flattens the header map so that a row can
 * state its headers as one string. The last test builds its heads instead, moving one byte through
 * a header value.
 */
#include "lib/http/server/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::ReadError;

// Writes one name=value; pair per value, so X-A with the values 1 and 2 gives X-A=1;X-A=2;. The
// text follows the map's iteration order, and the wanted strings rely on that being by name: Empty
// comes before User-Agent although it is sent after it.
std::string headers_text(const http::HeaderMap& h) {
  std::string out;
  for (const auto& [name, values] : h)
    for (const auto& v : values) out += name + "=" + v + ";";
  return out;
}

// target keeps the request target as sent, while path is percent-decoded and raw_query is not:
// /a%20b/%2F?x=%201&y gives the path "/a b//" and the query "x=%201&y". A lone ? leaves an empty
// query, and # and + are plain characters in a path.
TEST(RequestHead, FillsTheRequest) {
  // host comes from the authority in an absolute or CONNECT target when there is one, even if a
  // Host header says otherwise, and user info before an @ is dropped. When that authority is empty
  // the Host header is used. An HTTP/1.0 head may have neither, which leaves host empty.
  const struct {
    // As a C string, a row ends at its first NUL, so a NUL byte inside a head can only be tested
    // with a std::string, as the last test does.
    const char* head;
    // headers is in headers_text form and leaves out Host, whose value goes to host. Names are
    // wanted in canonical case and values trimmed, with a folded line joined by one space:
    // "X-Fold: a" continued by "  b " gives X-Fold=a b.
    const char *method, *target, *path, *raw_query, *proto, *host, *headers;
  } cases[] = {
      {"GET /a%20b/%2F?x=%201&y HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET", "/a%20b/%2F?x=%201&y", "/a b//",
       "x=%201&y", "HTTP/1.1", "example.com", ""},
      {"GET /p? HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/p?", "/p", "", "HTTP/1.1", "h", ""},
      {"GET /#frag+x HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/#frag+x", "/#frag+x", "", "HTTP/1.1", "h", ""},
      {"GET //double HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "//double", "//double", "", "HTTP/1.1", "h", ""},
      {"GET http://other.example:8080/x?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "http://other.example:8080/x?q", "/x",
       "q", "HTTP/1.1", "other.example:8080", ""},
      {"GET http://u@[::1]:80 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "http://u@[::1]:80", "", "", "HTTP/1.1", "[::1]:80",
       ""},
      {"GET http:///x HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "http:///x", "/x", "", "HTTP/1.1", "h", ""},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS", "*", "*", "", "HTTP/1.1", "h", ""},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", "CONNECT", "example.com:443", "", "", "HTTP/1.1", "example.com:443",
       ""},
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "/", "", "HTTP/1.0", "", ""},
      {"GET / HTTP/1.1\nhost: lf\nX-A:  1 \n\n", "GET", "/", "/", "", "HTTP/1.1", "lf", "X-A=1;"},
      {"GET / HTTP/1.1\r\nHost: h\r\nx-a: 1\r\nUSER-agent:\tcurl\r\nEmpty:\r\nX-A: 2\r\nX-Fold: a\r\n  b \r\n\r\n",
       "GET", "/", "/", "", "HTTP/1.1", "h", "Empty=;User-Agent=curl;X-A=1;X-A=2;X-Fold=a b;"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: caf\xc3\xa9\r\n\r\n", "GET", "/", "/", "", "HTTP/1.1", "h", "X=caf\xc3\xa9;"},
  };
  for (const auto& c : cases) {
    http::Request r;
    // Set before the call to show that the parser leaves this field alone. RequestReader::next
    // promises to replace every field but this one, and it hands its Request straight to the
    // parser.
    r.remote_addr = "kept";
    auto info = http::parse_request_head(c.head, r);
    // ASSERT ends the test at the first head that is refused, since comparing its fields would
    // only add noise. The EXPECT checks below carry on, so one run shows every field that differs.
    ASSERT_EQ(info.error, ReadError::none) << c.head;
    EXPECT_EQ(r.method, c.method) << c.head;
    EXPECT_EQ(r.target, c.target) << c.head;
    EXPECT_EQ(r.path, c.path) << c.head;
    EXPECT_EQ(r.raw_query, c.raw_query) << c.head;
    EXPECT_EQ(r.proto, c.proto) << c.head;
    EXPECT_EQ(r.host, c.host) << c.head;
    EXPECT_EQ(headers_text(r.headers), c.headers) << c.head;
    EXPECT_EQ(r.remote_addr, "kept");
  }
}

// The version sets the default for close: false for 1.1, true for 1.0. A Connection token can
// reverse it, whatever its case, and close wins when keep-alive is listed beside it.
TEST(RequestHead, ConnectionAndBody) {
  const struct {
    const char* head;
    // keep_alive_10 is wanted only for a 1.0 head that asks to stay open. expect_continue is
    // merely reported by the parser; RequestReader acts on it by leaving the body unread.
    bool close, keep_alive_10, expect_continue;
    // Tells RequestReader how to get past the body. Content-Length: 0 is wanted as none, so it
    // takes the same path as a request without a body. Two equal Content-Length lines count as
    // one, here 12, whereas differing ones are refused in the Errors test.
    http::BodyFraming framing;
    // Stays 0 for a chunked body, whose size is known only once its chunks are decoded.
    std::uint64_t length;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, false, false, http::BodyFraming::none, 0},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive, CLOSE\r\n\r\n", true, false, false,
       http::BodyFraming::none, 0},
      {"GET / HTTP/1.0\r\n\r\n", true, false, false, http::BodyFraming::none, 0},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, true, false, http::BodyFraming::none, 0},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\nContent-Length: 12\r\n\r\n", false, false, false,
       http::BodyFraming::length, 12},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", false, false, false, http::BodyFraming::none, 0},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n", false, false, false,
       http::BodyFraming::chunked, 0},
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", false, false, true,
       http::BodyFraming::length, 3},
  };
  for (const auto& c : cases) {
    http::Request r;
    auto info = http::parse_request_head(c.head, r);
    ASSERT_EQ(info.error, ReadError::none) << c.head;
    EXPECT_EQ(info.close, c.close) << c.head;
    EXPECT_EQ(info.http10_keep_alive, c.keep_alive_10) << c.head;
    EXPECT_EQ(info.expect_continue, c.expect_continue) << c.head;
    EXPECT_EQ(info.framing, c.framing) << c.head;
    EXPECT_EQ(info.content_length, c.length) << c.head;
  }
}

// Taken together, the rows fix an order of checks: the form of the request line and header lines,
// then Transfer-Encoding, the version, Host, and after that the header names. So an HTTP/3.1 head
// without Host is unsupported_version and not missing_host. Moving a check in the parser can
// change the answer a client sees.
TEST(RequestHead, Errors) {
  // A second Host is refused even with the same value, unlike a second Content-Length. The length
  // of twenty nines is refused because it is above 18446744073709551615, the most that 64 bits
  // hold.
  const struct {
    // A continuation line is accepted for an ordinary header but refused after Transfer-Encoding
    // or Content-Length, even a blank one: a recipient that ignores the fold in "Content-Length:
    // 1" and " 0" would see a different length from one that joins the lines.
    const char* head;
    // Versions show where bad_request ends: HTTP/0.9 and HTTP/2.0 have the form digit, dot, digit
    // and are unsupported, while HTTP/1.10 and http/1.1 do not have the right form and are bad
    // requests.
    ReadError want;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", ReadError::missing_host},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", ReadError::too_many_hosts},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", ReadError::malformed_host},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", ReadError::malformed_host},
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n", ReadError::invalid_header_name},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Y : x\r\n\r\n", ReadError::invalid_header_name},
      {"GET / HTTP/1.1\r\nHost: h\r\n: x\r\n\r\n", ReadError::invalid_header_name},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\x01"
       "b\r\n\r\n",
       ReadError::invalid_header_value},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", ReadError::invalid_header_value},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", ReadError::unsupported_version},
      {"GET / HTTP/3.1\r\n\r\n", ReadError::unsupported_version},
      {"PRI * HTTP/2.0\r\n\r\n", ReadError::unsupported_version},
      {"GET / HTTP/0.9\r\n\r\n", ReadError::unsupported_version},
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", ReadError::unsupported_transfer_encoding},
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       ReadError::unsupported_transfer_encoding},
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       ReadError::unsupported_transfer_encoding},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", ReadError::bad_request},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", ReadError::bad_request},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", ReadError::bad_request},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", ReadError::bad_request},
      {"GET /%4 HTTP/1.1\r\nHost: h\r\n\r\n", ReadError::bad_request},
      {"GET /a%41% HTTP/1.1\r\nHost: h\r\n\r\n", ReadError::bad_request},
      {"GET relative HTTP/1.1\r\nHost: h\r\n\r\n", ReadError::bad_request},
      {"GET http://ex{ample/ HTTP/1.1\r\nHost: h\r\n\r\n", ReadError::bad_request},
      {"GET http://example:8x/ HTTP/1.1\r\nHost: h\r\n\r\n", ReadError::bad_request},
      {"GET /\x7f HTTP/1.1\r\nHost: h\r\n\r\n", ReadError::bad_request},
      {"GET / HTTP/1.1 x\r\nHost: h\r\n\r\n", ReadError::bad_request},
      {"GET  / HTTP/1.1\r\nHost: h\r\n\r\n", ReadError::bad_request},
      {"GET / HTTP/1.10\r\nHost: h\r\n\r\n", ReadError::bad_request},
      {"GET / http/1.1\r\nHost: h\r\n\r\n", ReadError::bad_request},
      {"G@T / HTTP/1.1\r\nHost: h\r\n\r\n", ReadError::bad_request},
      {"GET /\r\n\r\n", ReadError::bad_request},
      {"\r\n\r\n", ReadError::bad_request},
      {"GET / HTTP/1.1\r\nHost: h\r\nno colon\r\n\r\n", ReadError::bad_request},
      {"GET / HTTP/1.1\r\n folded: x\r\nHost: h\r\n\r\n", ReadError::bad_request},
      // Framing that a front-end could read otherwise, so that a second request hides
      // in the body of the first (RFC 9112 sections 6.1 and 6.3).
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", ReadError::bad_request},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", ReadError::bad_request},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\n", ReadError::bad_request},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", ReadError::bad_request},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", ReadError::bad_request},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", ReadError::bad_request},
      {"POST / HTTP/1.1\r\nHost: h\r\ntransfer-encoding: chunked\r\n\t\r\n\r\n", ReadError::bad_request},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n 0\r\n\r\n", ReadError::bad_request},
      // The order of the checks decides which answer a request with several faults gets.
      {"GET /%zz HTTP/2.0\r\n\r\n", ReadError::bad_request},
      {"GET / HTTP/2.0\r\nTransfer-Encoding: gzip\r\n\r\n", ReadError::unsupported_transfer_encoding},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", ReadError::missing_host},
      {"GET / HTTP/1.1\r\nHost: a b\r\nBad Name: x\r\n\r\n", ReadError::malformed_host},
      {"GET / HTTP/1.1\r\nHost: h\r\nno colon\r\nTransfer-Encoding: gzip\r\n\r\n", ReadError::bad_request},
  };
  for (const auto& c : cases) {
    http::Request r;
    // Only the error is compared; what a refused head leaves in r is not settled here.
    EXPECT_EQ(http::parse_request_head(c.head, r).error, c.want) << c.head;
  }
}

// Values are checked eight bytes at a time: each byte kind at each place of a value
// longer than two such words.
TEST(RequestHead, AControlByteAnywhereInAValueIsRefused) {
  // The kinds sit on both sides of each border: 0x1f is just below the space, ~ just below 0x7f
  // and 0x80 just above it. Tab is the one control byte let through. Bytes with the top bit set
  // are easy to misjudge in word arithmetic or as signed chars, hence 0x80 and 0xff.
  const struct {
    char byte;
    ReadError want;
  } kinds[] = {
      {'\x00', ReadError::invalid_header_value},
      {'\x01', ReadError::invalid_header_value},
      {'\x1f', ReadError::invalid_header_value},
      {'\x7f', ReadError::invalid_header_value},
      {'\t', ReadError::none},
      {' ', ReadError::none},
      {'~', ReadError::none},
      {'\x80', ReadError::none},
      {'\xff', ReadError::none},
  };
  for (const auto& k : kinds) {
    // Places 1 to 7 are in the first word, 8 to 15 fill the second, and 16 and 17 fall in the
    // three bytes left over, so full words and a short tail both meet every kind.
    for (std::size_t at = 1; at < 18; ++at) {  // not at the ends, which are trimmed of blanks
      std::string value(19, 'v');
      value[at] = k.byte;
      // Joined as std::string, which carries its length, so a NUL in value does not cut the head
      // short.
      const std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX: " + value + "\r\n\r\n";
      http::Request r;
      // The cast makes 0xff print as 255; where char is signed it would print as -1.
      EXPECT_EQ(http::parse_request_head(head, r).error, k.want)
          << int(static_cast<unsigned char>(k.byte)) << " at " << at;
    }
  }
}

}  // namespace
