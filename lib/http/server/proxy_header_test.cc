#include "lib/http/server/proxy_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Status = http::ProxyHeader::Status;

const std::string v2_signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: signature, version and command, family, then `body` under its
// own length unless `length` says otherwise.
std::string v2(std::uint8_t version_command, std::uint8_t family, const std::string& body, int length = -1) {
  const unsigned n = length < 0 ? static_cast<unsigned>(body.size()) : static_cast<unsigned>(length);
  return v2_signature +
         std::string{static_cast<char>(version_command), static_cast<char>(family), static_cast<char>(n >> 8),
                     static_cast<char>(n & 0xFF)} +
         body;
}

std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out += static_cast<char>(v);
  return out;
}

// Source 81.2.69.160:40001, destination 10.0.0.1:8080.
const std::string inet_body = bytes({81, 2, 69, 160, 10, 0, 0, 1, 0x9C, 0x41, 0x1F, 0x90});
// Source 2001:db8::1 port 443, destination ::1 port 8080.
const std::string inet6_body = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    1,    0,    0,
                                      0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB, 0x1F, 0x90});
const std::string mapped_body =
    std::string(10, '\0') + bytes({0xFF, 0xFF, 1, 2, 3, 4}) + std::string(16, '\0') + bytes({0, 80, 0, 81});
// An ALPN TLV ("h2") and a NOOP TLV of three bytes: skipped, but inside the length.
const std::string tlvs = bytes({0x01, 0, 2}) + "h2" + bytes({0x04, 0, 3, 0, 0, 0});

const std::string ffff6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

struct Case {
  const char* name;
  std::string input;
  Status status;
  std::size_t size;    // complete: the header's length; incomplete: the bytes it needs
  bool local = false;  // complete: the connection's own endpoints stand
  const char* source = "";
  std::uint16_t port = 0;
  const char* error = "";  // malformed: the reason, in part
};

std::vector<Case> cases() {
  const std::string tcp4 = "PROXY TCP4 81.2.69.160 10.0.0.1 40001 8080\r\n";
  return {
      // v1
      {"v1 TCP4", tcp4, Status::complete, tcp4.size(), false, "81.2.69.160", 40001},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 ::1 65535 443\r\n", Status::complete, 38, false, "2001:db8::1", 65535},
      {"v1 TCP6 at the longest", "PROXY TCP6 " + ffff6 + " " + ffff6 + " 65535 65535\r\n", Status::complete, 104, false,
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
      {"v1 TCP6 IPv4-mapped", "PROXY TCP6 ::ffff:81.2.69.160 ::1 1 2\r\n", Status::complete, 39, false, "81.2.69.160",
       1},
      {"v1 port 0", "PROXY TCP4 1.2.3.4 5.6.7.8 0 0\r\n", Status::complete, 32, false, "1.2.3.4", 0},
      {"v1 UNKNOWN alone", "PROXY UNKNOWN\r\n", Status::complete, 15, true},
      {"v1 UNKNOWN at 107 bytes", "PROXY UNKNOWN " + ffff6 + " " + ffff6 + " 65535 65535\r\n", Status::complete, 107,
       true},
      {"v1 UNKNOWN at 108 bytes", "PROXY UNKNOWN " + ffff6 + " " + ffff6 + " 65535 655350\r\n", Status::malformed, 0,
       false, "", 0, "longer than 107"},
      {"v1 106 bytes without CRLF", "PROXY UNKNOWN " + std::string(92, 'x'), Status::incomplete, 107},
      {"v1 107 bytes without CRLF", "PROXY UNKNOWN " + std::string(93, 'x'), Status::malformed, 0, false, "", 0,
       "longer than 107"},
      {"v1 nothing yet", "", Status::incomplete, 8},
      {"v1 shorter than the first read", "PROXY", Status::incomplete, 8},
      {"v1 truncated", "PROXY TCP4 1.2.3.4", Status::incomplete, 19},
      {"v1 CR without its LF yet", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r", Status::incomplete, 32},
      {"v1 ends in LF alone", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\nGET", Status::malformed, 0, false, "", 0, "CRLF"},
      {"v1 CR not followed by LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX", Status::malformed, 0, false, "", 0, "CRLF"},
      {"v1 LF inside the line", "PROXY TCP4 1.2.3.4\n 5.6.7.8 1 2\r\n", Status::malformed, 0, false, "", 0, "CRLF"},
      {"v1 UNKNOWN run into a word", "PROXY UNKNOWNX\r\n", Status::malformed, 0, false, "", 0, "five fields"},
      {"v1 lower-case family", "PROXY tcp4 1.2.3.4 5.6.7.8 1 2\r\n", Status::malformed, 0, false, "", 0, "bad family"},
      {"v1 UDP4", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", Status::malformed, 0, false, "", 0, "bad family"},
      {"v1 lower-case signature", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", Status::malformed, 0, false, "", 0,
       "wrong signature"},
      {"v1 no blank after PROXY", "PROXYTCP4 1.2.3.4 5.6.7.8 1 2\r\n", Status::malformed, 0, false, "", 0,
       "wrong signature"},
      {"v1 four fields", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", Status::malformed, 0, false, "", 0, "five fields"},
      {"v1 six fields", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", Status::malformed, 0, false, "", 0, "five fields"},
      {"v1 trailing blank", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n", Status::malformed, 0, false, "", 0, "five fields"},
      {"v1 double blank", "PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n", Status::malformed, 0, false, "", 0, "five fields"},
      {"v1 tab for a blank", "PROXY TCP4 1.2.3.4\t5.6.7.8 1 2\r\n", Status::malformed, 0, false, "", 0, "five fields"},
      {"v1 source port 65536", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", Status::malformed, 0, false, "", 0,
       "bad port"},
      {"v1 destination port 99999", "PROXY TCP4 1.2.3.4 5.6.7.8 1 99999\r\n", Status::malformed, 0, false, "", 0,
       "bad port"},
      {"v1 port of six digits", "PROXY TCP4 1.2.3.4 5.6.7.8 000001 2\r\n", Status::malformed, 0, false, "", 0,
       "bad port"},
      {"v1 port with a heading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 080 2\r\n", Status::malformed, 0, false, "", 0,
       "bad port"},
      {"v1 signed port", "PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n", Status::malformed, 0, false, "", 0, "bad port"},
      {"v1 TCP4 with IPv6 source", "PROXY TCP4 ::1 5.6.7.8 1 2\r\n", Status::malformed, 0, false, "", 0, "bad address"},
      {"v1 TCP4 with IPv6 destination", "PROXY TCP4 1.2.3.4 ::1 1 2\r\n", Status::malformed, 0, false, "", 0,
       "bad address"},
      {"v1 TCP6 with IPv4 source", "PROXY TCP6 1.2.3.4 ::1 1 2\r\n", Status::malformed, 0, false, "", 0, "bad address"},
      {"v1 octet over 255", "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n", Status::malformed, 0, false, "", 0, "bad address"},
      {"v1 octet with a heading zero", "PROXY TCP4 01.2.3.4 5.6.7.8 1 2\r\n", Status::malformed, 0, false, "", 0,
       "bad address"},
      {"v1 bracketed IPv6", "PROXY TCP6 [::1] ::1 1 2\r\n", Status::malformed, 0, false, "", 0, "bad address"},
      {"v1 IPv6 with a zone", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n", Status::malformed, 0, false, "", 0, "bad address"},

      // v2
      {"v2 PROXY TCP4", v2(0x21, 0x11, inet_body), Status::complete, 28, false, "81.2.69.160", 40001},
      {"v2 PROXY TCP4 with TLVs", v2(0x21, 0x11, inet_body + tlvs), Status::complete, 28 + tlvs.size(), false,
       "81.2.69.160", 40001},
      {"v2 PROXY TCP6", v2(0x21, 0x21, inet6_body), Status::complete, 52, false, "2001:db8::1", 443},
      {"v2 PROXY TCP6 with TLVs", v2(0x21, 0x21, inet6_body + tlvs), Status::complete, 52 + tlvs.size(), false,
       "2001:db8::1", 443},
      {"v2 PROXY TCP6 IPv4-mapped", v2(0x21, 0x21, mapped_body), Status::complete, 52, false, "1.2.3.4", 80},
      {"v2 LOCAL UNSPEC", v2(0x20, 0x00, ""), Status::complete, 16, true},
      {"v2 LOCAL skips its addresses", v2(0x20, 0x11, inet_body), Status::complete, 28, true},
      {"v2 LOCAL ignores the family", v2(0x20, 0x41, ""), Status::complete, 16, true},
      {"v2 PROXY UNSPEC", v2(0x21, 0x00, tlvs), Status::complete, 16 + tlvs.size(), true},
      {"v2 PROXY AF_UNIX stream", v2(0x21, 0x31, std::string(216, 'u')), Status::complete, 232, true},
      {"v2 PROXY AF_UNIX shorter than its addresses", v2(0x21, 0x31, std::string(108, 'u')), Status::malformed, 0,
       false, "", 0, "shorter than its addresses"},
      {"v2 PROXY TCP4 shorter than its addresses", v2(0x21, 0x11, inet_body.substr(0, 8)), Status::malformed, 0, false,
       "", 0, "shorter than its addresses"},
      {"v2 PROXY TCP6 with IPv4's length", v2(0x21, 0x21, inet_body), Status::malformed, 0, false, "", 0,
       "shorter than its addresses"},
      {"v2 length beyond the bytes", v2(0x21, 0x11, inet_body, 200), Status::incomplete, 216},
      {"v2 largest length", v2(0x21, 0x11, inet_body, 0xFFFF), Status::incomplete, 16 + 0xFFFF},
      {"v2 LOCAL length beyond the bytes", v2(0x20, 0x00, "", 5), Status::incomplete, 21},
      {"v2 signature's first 8 bytes", v2_signature.substr(0, 8), Status::incomplete, 12},
      {"v2 signature alone", v2_signature, Status::incomplete, 16},
      {"v2 cut in its fixed part", v2(0x21, 0x11, "").substr(0, 15), Status::incomplete, 16},
      {"v2 cut in its addresses", v2(0x21, 0x11, inet_body).substr(0, 20), Status::incomplete, 28},
      {"v2 wrong signature", v2_signature.substr(0, 8) + "QUIX" + v2(0x21, 0x11, inet_body).substr(12),
       Status::malformed, 0, false, "", 0, "wrong signature"},
      {"v2 version 1", v2(0x11, 0x11, inet_body), Status::malformed, 0, false, "", 0, "bad version"},
      {"v2 version 3", v2(0x31, 0x11, inet_body), Status::malformed, 0, false, "", 0, "bad version"},
      {"v2 command 2", v2(0x22, 0x11, inet_body), Status::malformed, 0, false, "", 0, "bad command"},
      {"v2 command 15", v2(0x2F, 0x11, inet_body), Status::malformed, 0, false, "", 0, "bad command"},
      {"v2 family 4", v2(0x21, 0x41, inet_body), Status::malformed, 0, false, "", 0, "bad family"},
      {"v2 protocol 3", v2(0x21, 0x13, inet_body), Status::malformed, 0, false, "", 0, "bad family"},
      {"v2 UDP over IPv4", v2(0x21, 0x12, inet_body), Status::malformed, 0, false, "", 0, "bad family"},
  };
}

void expect_header(const http::ProxyHeader& h, const Case& c) {
  ASSERT_EQ(h.status, c.status) << h.error;
  if (c.status == Status::malformed) {
    EXPECT_NE(h.error.find(c.error), std::string::npos) << h.error;
    return;
  }
  EXPECT_EQ(h.size, c.size);
  if (c.status != Status::complete) return;
  EXPECT_EQ(h.local, c.local);
  if (c.local) return;
  EXPECT_EQ(netaddr::to_string(h.source), c.source);
  EXPECT_EQ(h.source_port, c.port);
}

TEST(ProxyHeader, ParsesEachForm) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    expect_header(http::parse_proxy_header(c.input), c);
  }
}

// The reader asks for what an incomplete result needs, so each answer on the way to a
// whole header must ask for more than it was given and never past the header's end;
// the bytes that follow a header (the request, the TLS hello) change nothing.
TEST(ProxyHeader, TakesAHeaderWholeAndNothingAfterIt) {
  for (const Case& c : cases()) {
    if (c.status != Status::complete) continue;
    SCOPED_TRACE(c.name);
    for (std::size_t n = 0; n < c.size; ++n) {
      const http::ProxyHeader h = http::parse_proxy_header(std::string_view(c.input).substr(0, n));
      ASSERT_EQ(h.status, Status::incomplete) << n << " bytes: " << h.error;
      ASSERT_GT(h.size, n);
      ASSERT_LE(h.size, c.size) << n << " bytes";
    }
    for (const std::string& after : {std::string("GET / HTTP/1.1\r\n\r\n"), std::string("\x16\x03\x01\x02\x00\r\n", 7)})
      expect_header(http::parse_proxy_header(c.input + after), c);
  }
}

}  // namespace
