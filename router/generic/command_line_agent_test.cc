#include "router/generic/command_line_agent.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace korvel::router {
namespace {

// The pattern the README documents, as RE2 reads it: the matcher must answer as its
// partial match does for every agent, including names cut short, in other cases, at
// either end, and bytes that are not UTF-8.
TEST(CommandLineAgent, AnswersAsTheDocumentedPattern) {
  const RE2 pattern(
      "curl|wget|libwww-perl|python|ansible-httpget|HTTPie|WindowsPowerShell|http_request|Go-http-client|^$");
  ASSERT_TRUE(pattern.ok());
  const std::string agents[] = {
      "",
      "curl/8.4.0",
      "curl",
      "cur",
      "Curl/8.4.0",
      "xcurlx",
      "Wget/1.21.3",
      "wget/1.21",
      "libwww-perl/6.67",
      "libwww-per",
      "Python-urllib/3.11",
      "python-requests/2.31.0",
      "ansible-httpget",
      "ansible-http",
      "HTTPie/3.2.2",
      "httpie/3.2.2",
      "Mozilla/5.0 (Windows NT; Windows NT 10.0; en-US) WindowsPowerShell/5.1.19041.3031",
      "WindowsPowerShel",
      "http_request",
      "http-request",
      "Go-http-client/1.1",
      "Go-http-client",
      "go-http-client/2.0",
      "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
      "Safari/605.1.15",
      " ",
      std::string("\0curl", 5),
      std::string("\0", 1),
      "\xff\xfe"
      "curl",
      "\xc3(python",
      "ccurl",
      "wgetwget",
  };
  for (const std::string& agent : agents) {
    SCOPED_TRACE(agent);
    EXPECT_EQ(isCommandLineAgent(agent), RE2::PartialMatch(re2::StringPiece(agent.data(), agent.size()), pattern));
  }
}

}  // namespace
}  // namespace korvel::router
