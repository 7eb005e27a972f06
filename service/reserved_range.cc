#include "service/reserved_range.h"

#include <array>
#include <cstdint>

namespace korvel::service {
namespace {

struct Block {
  netaddr::Address first;
  unsigned bits;  // prefix length over the 16 bytes
  std::string_view kind;
};

constexpr Block v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, unsigned bits, std::string_view kind) {
  return {netaddr::ipv4_address(a, b, c, 0), 96 + bits, kind};
}

constexpr Block v6(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, unsigned bits,
                   std::string_view kind) {
  return {netaddr::Address{{a, b, c, d}}, bits, kind};
}

// IANA's special-purpose address registries (RFC 6890 and its updates): the blocks
// that are private, loopback, link-local or for documentation.
constexpr std::array<Block, 13> blocks = {
    v4(10, 0, 0, 8, "private"),
    v4(172, 16, 0, 12, "private"),
    v4(192, 168, 0, 16, "private"),
    v4(127, 0, 0, 8, "loopback"),
    v4(169, 254, 0, 16, "link-local"),
    v4(192, 0, 2, 24, "documentation"),
    v4(198, 51, 100, 24, "documentation"),
    v4(203, 0, 113, 24, "documentation"),
    Block{netaddr::Address{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, 128, "loopback"},
    v6(0xfe, 0x80, 0, 0, 10, "link-local"),
    v6(0xfc, 0x00, 0, 0, 7, "private"),
    v6(0x20, 0x01, 0x0d, 0xb8, 32, "documentation"),
    v6(0x3f, 0xff, 0, 0, 20, "documentation"),  // RFC 9637
};

bool within(const netaddr::Address& address, const Block& block) noexcept {
  unsigned bits = block.bits;
  for (std::size_t i = 0; bits > 0; ++i, bits = bits > 8 ? bits - 8 : 0) {
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((address.bytes[i] & mask) != block.first.bytes[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view ReservedRange(const netaddr::Address& address) noexcept {
  for (const Block& block : blocks)
    if (within(address, block)) return block.kind;
  return {};
}

}  // namespace korvel::service
