// JWS: the signed requests of ACME (RFC 8555, 6.2), flattened JSON with ES256.
#pragma once

#include <string>
#include <string_view>

#include "lib/acme/ec_key.h"
#include "lib/base/error.h"

namespace acme {

// The flattened JWS JSON of `payload` (a JSON text, or empty for POST-as-GET) to
// `url` with `nonce`, signed by `key`: the protected header names the account by
// `kid` when given, else carries the key as "jwk" (only newAccount does that).
base::Result<std::string> sign_request(const EcKey& key, std::string_view kid, std::string_view nonce,
                                       std::string_view url, std::string_view payload);

}  // namespace acme
