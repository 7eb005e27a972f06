#include "lib/http/h2/cipher_block_list.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace http {
namespace {

struct Range {
  uint16_t first, last;
};

// RFC 9113 Appendix A (carried over unchanged from RFC 7540) as runs of suite
// numbers: every suite registered by then that lacks ephemeral key exchange or
// an AEAD cipher.
// TLS 1.3 suites and later registrations (ChaCha20-Poly1305) are not on it.
constexpr std::array<Range, 24> blocked = {{
    {0x0000, 0x001B}, {0x001E, 0x0046}, {0x0067, 0x006D}, {0x0084, 0x009D}, {0x00A0, 0x00A1}, {0x00A4, 0x00A9},
    {0x00AC, 0x00C5}, {0x00FF, 0x00FF}, {0xC001, 0xC02A}, {0xC02D, 0xC02E}, {0xC031, 0xC051}, {0xC054, 0xC055},
    {0xC058, 0xC05B}, {0xC05E, 0xC05F}, {0xC062, 0xC06B}, {0xC06E, 0xC07B}, {0xC07E, 0xC07F}, {0xC082, 0xC085},
    {0xC088, 0xC089}, {0xC08C, 0xC08F}, {0xC092, 0xC09D}, {0xC0A0, 0xC0A1}, {0xC0A4, 0xC0A5}, {0xC0A8, 0xC0A9},
}};

constexpr int tls12_version = 0x0303;

}  // namespace

bool h2_cipher_blocked(uint16_t cipher_suite) {
  auto it = std::upper_bound(blocked.begin(), blocked.end(), cipher_suite,
                             [](uint16_t suite, const Range& r) { return suite < r.first; });
  return it != blocked.begin() && cipher_suite <= std::prev(it)->last;
}

bool h2_security_adequate(int tls_version, uint16_t cipher_suite) {
  return tls_version >= tls12_version && !h2_cipher_blocked(cipher_suite);
}

}  // namespace http
