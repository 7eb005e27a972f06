// Transport: the HTTPS calls the ACME client makes, behind an interface so that the
// protocol can be driven by a fake CA in tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace acme {

// What the client reads of one answer.
struct HttpAnswer {
  int status = 0;
  std::string content_type;  // without parameters, in lower case
  std::string location;
  std::string replay_nonce;
  std::string retry_after;  // as sent
  std::string body;
};

// One call at a time, from one thread. A failure to reach the CA or to read its
// answer fails with "acme: <url>: <reason>"; any HTTP status is an answer.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<HttpAnswer> get(const std::string& url) = 0;
  virtual base::Result<HttpAnswer> head(const std::string& url) = 0;
  // POSTs `body` as application/jose+json.
  virtual base::Result<HttpAnswer> post(const std::string& url, const std::string& body) = 0;
};

}  // namespace acme
