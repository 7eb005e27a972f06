// base64url: the unpadded URL-safe base64 of JOSE (RFC 7515, section 2).
#pragma once

#include <string>
#include <string_view>

namespace acme {

// `bytes` in the base64url alphabet, without padding.
std::string base64url(std::string_view bytes);

}  // namespace acme
