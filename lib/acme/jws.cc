#include "lib/acme/jws.h"

#include <boost/json.hpp>

#include "lib/acme/base64url.h"

namespace acme {

base::Result<std::string> sign_request(const EcKey& key, std::string_view kid, std::string_view nonce,
                                       std::string_view url, std::string_view payload) {
  // The header is written by hand so that the JWK keeps the text the thumbprint hashes.
  std::string header = R"({"alg":"ES256",)";
  if (kid.empty())
    header += R"("jwk":)" + key.jwk();
  else
    header += R"("kid":)" + boost::json::serialize(boost::json::string(kid));
  header += R"(,"nonce":)" + boost::json::serialize(boost::json::string(nonce)) + R"(,"url":)" +
            boost::json::serialize(boost::json::string(url)) + "}";
  const std::string protected64 = base64url(header);
  const std::string payload64 = base64url(payload);
  auto signature = key.sign(protected64 + "." + payload64);
  if (!signature) return signature.error();
  return R"({"protected":")" + protected64 + R"(","payload":")" + payload64 + R"(","signature":")" +
         base64url(*signature) + R"("})";
}

}  // namespace acme
