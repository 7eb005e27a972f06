// HTTP/2's TLS requirements: version 1.2 or later and no cipher suite from RFC 9113's block list.
#pragma once

#include <cstdint>

namespace http {

// True when `cipher_suite` (the IANA number, e.g. 0xC02F) is on the block list of
// RFC 9113 Appendix A.
bool h2_cipher_blocked(uint16_t cipher_suite);

// True when a connection with `tls_version` (the wire number, 0x0303 for TLS 1.2)
// and `cipher_suite` may carry HTTP/2.
bool h2_security_adequate(int tls_version, uint16_t cipher_suite);

}  // namespace http
