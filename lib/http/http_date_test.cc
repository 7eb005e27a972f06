#include "lib/http/http_date.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(HttpDateTest, FormatsImfFixdate) {
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(current_http_date().size(), 29u);
}

}  // namespace
}  // namespace http
