// Client: the requests of RFC 8555 to one ACME server, signed with the account key:
// directory, nonces, account, order, authorizations, challenges, finalisation and the
// certificate's download. It does I/O only through its Transport.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/acme/ec_key.h"
#include "lib/acme/transport.h"
#include "lib/base/error.h"

namespace acme {

inline constexpr std::string_view http_01 = "http-01";
inline constexpr std::string_view tls_alpn_01 = "tls-alpn-01";
inline constexpr std::string_view bad_nonce = "urn:ietf:params:acme:error:badNonce";

struct Directory {
  std::string new_nonce, new_account, new_order;
  std::string renewal_info;  // empty when the server offers no ACME Renewal Information
  std::string terms_of_service;
};

struct Challenge {
  std::string type, url, token, status;
};

struct Authorization {
  std::string url, status, domain;
  std::vector<Challenge> challenges;
  std::string error;  // the problem of a failed challenge, as "type: detail"
};

struct Order {
  std::string url, status, finalize, certificate;
  std::vector<std::string> authorizations;
  std::string error;  // the order's problem, as "type: detail"
};

class Client {
 public:
  // `transport` and `key` outlive the client.
  Client(Transport& transport, const EcKey& key, std::string directory_url);

  // Reads the directory; every other call needs it. Failures of every call name the
  // URL and, for a problem document, its type and detail:
  // "acme: <url>: <status> <type>: <detail>".
  base::Result<void> load_directory();
  const Directory& directory() const noexcept { return directory_; }

  // Creates the account of the key, or finds it when it exists, agreeing to the
  // terms; `email` (may be empty) is its contact.
  base::Result<void> register_account(std::string_view email);
  const std::string& account_url() const noexcept { return kid_; }

  base::Result<Order> new_order(const std::vector<std::string>& names);
  base::Result<Order> order(const std::string& url);
  base::Result<Authorization> authorization(const std::string& url);
  // Tells the server that the challenge at `url` is ready to be validated.
  base::Result<void> respond(const std::string& url);
  // Sends the CSR (DER) to the order's finalize URL.
  base::Result<Order> finalize(const Order& order, std::string_view csr_der);
  // The PEM chain at the order's certificate URL.
  base::Result<std::string> download(const std::string& url);

  // token "." thumbprint of the account key (RFC 8555, 8.1).
  std::string key_authorization(std::string_view token) const;

  // The wait the last answer asked for with Retry-After; zero when it asked none.
  std::chrono::seconds retry_after() const noexcept { return retry_after_; }

 private:
  base::Result<HttpAnswer> post(const std::string& url, std::string_view payload);
  base::Result<boost::json::value> post_json(const std::string& url, std::string_view payload);
  base::Result<void> fresh_nonce();
  void note(const HttpAnswer& answer);

  Transport& transport_;
  const EcKey& key_;
  std::string directory_url_;
  Directory directory_;
  std::string kid_;
  std::string nonce_;
  std::chrono::seconds retry_after_{0};
};

// The "type: detail" of a problem document (RFC 7807), or empty when `body` is none.
std::string problem_text(std::string_view body);

// The seconds of a Retry-After value: delta-seconds or an HTTP date measured from
// `now` (seconds since the epoch); zero when absent or unreadable.
std::chrono::seconds parse_retry_after(std::string_view value, std::int64_t now);

}  // namespace acme
