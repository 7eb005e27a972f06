#include "internal/httputils/header_listing.h"

#include <gtest/gtest.h>

namespace {

TEST(HeadersToSortedString, OneLinePerValueInNameOrder) {
  http::HeaderMap h;
  EXPECT_EQ(korvel::httputils::HeadersToSortedString(h), "");
  h.add("user-agent", "curl/8.4.0");
  h.add("X-A", "1");
  h.add("accept-encoding", "gzip, br");
  h.add("Accept", "*/*");
  h.add("x-a", "2");
  h.add("X-Empty", "");
  h.set("Host", {"example.com:8080"});
  h.set("X-None", {});
  h.add("Dnt", "<\"1\">");
  EXPECT_EQ(korvel::httputils::HeadersToSortedString(h),
            "Accept: */*\n"
            "Accept-Encoding: gzip, br\n"
            "Dnt: <\"1\">\n"
            "Host: example.com:8080\n"
            "User-Agent: curl/8.4.0\n"
            "X-A: 1\n"
            "X-A: 2\n"
            "X-Empty: \n");
}

}  // namespace
