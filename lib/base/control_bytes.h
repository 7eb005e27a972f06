// Control bytes (below 0x20, and DEL) and other bytes found eight at a time in clean text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace base {

inline constexpr std::uint64_t every_byte = 0x0101010101010101;  // times c: c in each of the eight bytes

// True when one of the eight bytes of `w` is below `limit` (at most 0x80): the borrow
// of a subtraction reaches a byte's high bit only through such a byte (or one at 0x80
// and above, which the `& ~w` masks out).
constexpr bool has_byte_below(std::uint64_t w, std::uint64_t limit) noexcept {
  return ((w - every_byte * limit) & ~w & (every_byte * 0x80)) != 0;
}

// True when one of the eight bytes of `w` is zero; `w ^ every_byte * c` finds c.
constexpr bool has_zero_byte(std::uint64_t w) noexcept { return has_byte_below(w, 1); }

// True when one of the eight bytes of `w` is below 0x20 or is 0x7F.
constexpr bool has_control_byte(std::uint64_t w) noexcept {
  const std::uint64_t del = w ^ (every_byte * 0x7F);
  return ((((w - every_byte * 0x20) & ~w) | ((del - every_byte) & ~del)) & (every_byte * 0x80)) != 0;
}

// The length of the prefix of `s`, a multiple of eight, whose bytes are known to hold no
// control byte; the bytes after it are to be looked at one by one. Text that is mostly
// clean is passed eight bytes at a time.
inline std::size_t control_free_prefix(std::string_view s) noexcept {
  const std::size_t whole_words = s.size() & ~std::size_t{7};
  std::size_t i = 0;
  for (std::uint64_t w; i != whole_words; i += 8) {
    std::memcpy(&w, s.data() + i, sizeof w);
    if (has_control_byte(w)) break;
  }
  return i;
}

}  // namespace base
