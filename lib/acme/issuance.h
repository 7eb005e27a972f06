// Issuance: one certificate from order to chain (RFC 8555, 7.4), the challenges
// answered by the caller's responder.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/acme/client.h"
#include "lib/base/error.h"

namespace acme {

// Makes a challenge's answer available where the CA will look for it: the HTTP-01
// token on the plain listener, the TLS-ALPN-01 certificate on the TLS listener.
class ChallengeResponder {
 public:
  virtual ~ChallengeResponder() = default;
  virtual base::Result<void> present(std::string_view type, const std::string& domain, const std::string& token,
                                     const std::string& key_authorization) = 0;
  // Takes back every answer presented.
  virtual void withdraw_all() = 0;
};

// Waits for the time given, or less; false when the caller is stopping.
using Sleep = std::function<bool(std::chrono::milliseconds)>;

struct Issued {
  std::string chain_pem;  // the server's certificate first
  std::string key_pem;    // its fresh P-256 key, PKCS #8
};

// Orders a certificate for `names` from the client's account (registered), answers
// each pending authorisation with its `challenge_type` challenge, finalises with a
// CSR of a fresh P-256 key and downloads the chain. Polls wait as Retry-After asks,
// else from 0.5 s doubling to 5 s, for at most 3 minutes in all; the answers
// presented are withdrawn before it returns. Fails with the first failure, naming the
// URL and the CA's problem ("type: detail").
base::Result<Issued> issue(Client& client, const std::vector<std::string>& names, std::string_view challenge_type,
                           ChallengeResponder& responder, const Sleep& sleep);

}  // namespace acme
