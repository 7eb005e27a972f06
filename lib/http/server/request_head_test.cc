#include "lib/http/server/request_head.h"

#include <gtest/gtest.h>

namespace {

TEST(RequestHead, Parses) {
  http::Request r;
  auto info = http::parse_request_head("GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", r);
  EXPECT_EQ(info.error, http::ReadError::none);
  EXPECT_EQ(r.path, "/a b");
}

}  // namespace
