/*
 * Checks how a URL is reduced to the origin text a browser sends, and which headers a policy puts
 * on an answer. The policy tests go through answer(), which builds one request, lets the policy
 * fill a bare response and hands back the whole header list. Comparing whole lists makes an extra,
 * missing or reordered header fail as well as a wrong value.
 */
#include "lib/http/cors.h"

#include <gtest/gtest.h>

#include "lib/http/test_util.h"

namespace {

TEST(WebOrigin, SerializesAsBrowsersSendIt) {
  struct Row {
    std::string_view url;
    bool path_allowed;
    std::optional<std::string> want;
  };
  // A port is dropped only when it is the default of the row's own scheme: 443 goes after https
  // but stays after http. The refused ports 0 and 65536 lie just outside the range 1 to 65535.
  // With a path allowed, the path is checked and then left out of the result.
  const Row rows[] = {
      {"https://example.com", false, "https://example.com"},
      {"HTTPS://Example.COM", false, "https://example.com"},
      {"http://example.com:80", false, "http://example.com"},  // default ports are left out
      {"https://example.com:443", false, "https://example.com"},
      {"http://example.com:443", false, "http://example.com:443"},
      {"http://v4.test:8080", false, "http://v4.test:8080"},
      {"http://127.0.0.1:8080", false, "http://127.0.0.1:8080"},
      {"http://[::1]:8080", false, "http://[::1]:8080"},
      {"http://[2001:DB8::1]", false, "http://[2001:db8::1]"},
      {"https://ipv6.example.com/", true, "https://ipv6.example.com"},
      {"https://example.com/ip/", true, "https://example.com"},
      {"https://example.com/", false, std::nullopt},  // an origin has no path
      {"https://example.com/x?y", true, std::nullopt},
      {"https://example.com/#x", true, std::nullopt},
      {"https://example.com/a b", true, std::nullopt},
      {"https://example.com/a'b%20c;d=e", true, "https://example.com"},
      {"https://example.com/</script>", true, std::nullopt},
      {"https://example.com/\"", true, std::nullopt},
      {"ftp://example.com", false, std::nullopt},
      {"example.com", false, std::nullopt},
      {"//example.com", false, std::nullopt},
      {"https://", false, std::nullopt},
      {"https://:8080", false, std::nullopt},
      {"https://user@example.com", false, std::nullopt},
      {"https://example.com:", false, std::nullopt},
      {"https://example.com:0", false, std::nullopt},
      {"https://example.com:65536", false, std::nullopt},
      {"https://example.com:+80", false, std::nullopt},
      {"https://exa_mple.com", false, std::nullopt},
      {"https://a..b", false, std::nullopt},
      {"https://[::1", false, std::nullopt},
      {"https://[::g]", false, std::nullopt},
      {"https://ex\xc3\xa4mple.com", false, std::nullopt},  // names go in their A-label form
      {"*", false, std::nullopt},
      {"null", false, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(http::web_origin(row.url, row.path_allowed), row.want) << row.url;
}

std::vector<std::pair<std::string, std::string>> answer(const http::CorsPolicy& policy, std::string_view origin,
                                                        bool preflight) {
  // An empty `origin` stands for a request without the Origin header, not for a header with an
  // empty value.
  std::vector<std::pair<std::string, std::string>> headers;
  if (!origin.empty()) headers.emplace_back("Origin", std::string(origin));
  auto request = http::testing::make_request(preflight ? "OPTIONS" : "GET", "/json", std::move(headers));
  http::Response response;
  preflight ? policy.preflight(request, response) : policy.allow(request, response);
  return response.headers;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The star counts wherever it stands in the list, here second. The answer is then the same for
// each origin, so a cache need not keep copies apart and Vary is left out.
TEST(CorsPolicy, AnyOriginIsStarWithoutVary) {
  const http::CorsPolicy any({"https://a.example", "*"});
  for (std::string_view origin : {"", "https://a.example", "https://evil.example"})
    EXPECT_EQ(answer(any, origin, false), (Fields{{"Access-Control-Allow-Origin", "*"}})) << origin;
}

TEST(CorsPolicy, ListedOriginIsEchoedAndAnyOtherGetsTheFirst) {
  const http::CorsPolicy listed({"https://a.example", "http://v6.test:8080"});
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"https://a.example", "https://a.example"},    {"http://v6.test:8080", "http://v6.test:8080"},
      {"https://evil.example", "https://a.example"},  // the browser compares and refuses the read
      {"HTTPS://A.EXAMPLE", "https://a.example"},    {"", "https://a.example"},
  };
  for (const auto& [origin, want] : rows)
    EXPECT_EQ(answer(listed, origin, false),
              (Fields{{"Access-Control-Allow-Origin", std::string(want)}, {"Vary", "Origin"}}))
        << origin;
}

TEST(CorsPolicy, PreflightAllowsGetAndHeadAndNoCredentials) {
  // The whole list is compared, so a credentials header would fail the test. The maximum age is in
  // seconds: 86400 is one day.
  const Fields want = {{"Access-Control-Allow-Origin", "https://a.example"},
                       {"Vary", "Origin"},
                       {"Access-Control-Allow-Methods", "GET, HEAD"},
                       {"Access-Control-Allow-Headers", "*"},
                       {"Access-Control-Max-Age", "86400"},
                       {"Allow", "GET, HEAD, OPTIONS"}};
  EXPECT_EQ(answer(http::CorsPolicy({"https://a.example"}), "https://a.example", true), want);
}

}  // namespace
