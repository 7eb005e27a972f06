#include "tools/ranges.h"

namespace korvel::tools {
namespace {

__extension__ typedef unsigned __int128 U128;

U128 to_number(const netaddr::Address& a, bool ipv4) {
  U128 v = 0;
  for (std::size_t i = ipv4 ? 12 : 0; i < 16; ++i) v = (v << 8) | a.bytes[i];
  return v;
}

netaddr::Address to_address(U128 v, bool ipv4) {
  netaddr::Address a = ipv4 ? netaddr::ipv4_address(0, 0, 0, 0) : netaddr::Address{};
  for (std::size_t i = 16; i-- > (ipv4 ? 12u : 0u);) {
    a.bytes[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return a;
}

unsigned trailing_zeros(U128 v, unsigned width) {
  unsigned n = 0;
  while (n < width && !((v >> n) & 1)) ++n;
  return n;
}

// floor(log2(span + 1)), without overflowing when span covers the whole space.
unsigned block_bits(U128 span, unsigned width) {
  if (width == 128 && span == ~U128{0}) return 128;
  const U128 n = span + 1;
  unsigned bits = 0;
  while ((n >> (bits + 1)) != 0) ++bits;
  return bits;
}

}  // namespace

std::vector<mmdb::Network> range_to_networks(const netaddr::Address& first, const netaddr::Address& last) {
  const bool ipv4 = netaddr::has_ipv4_form(first);
  std::vector<mmdb::Network> out;
  if (ipv4 != netaddr::has_ipv4_form(last)) return out;
  const unsigned width = ipv4 ? 32 : 128;
  U128 lo = to_number(first, ipv4);
  const U128 hi = to_number(last, ipv4);
  if (lo > hi) return out;
  for (;;) {
    // The largest block that starts at lo and does not pass hi.
    unsigned bits = trailing_zeros(lo, width);
    const unsigned fit = block_bits(hi - lo, width);
    if (fit < bits) bits = fit;
    out.push_back(mmdb::Network{to_address(lo, ipv4), width - bits, ipv4});
    if (bits == width) break;  // the whole space
    const U128 next = lo + (U128{1} << bits);
    if (next - 1 >= hi) break;
    lo = next;
  }
  return out;
}

}  // namespace korvel::tools
