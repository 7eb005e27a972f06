// Hexadecimal digits: their values when read and their lower-case form when written.
#pragma once

#include <string>

namespace base {

inline constexpr char lower_hex_digits[] = "0123456789abcdef";

// The value of the hex digit `c` (either case), or -1 when `c` is not one.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `c` is a hex digit, either case.
constexpr bool is_hex_digit(char c) noexcept { return hex_value(c) >= 0; }

// Appends the low `digits` hex digits of `value`, most significant first, lower case.
inline void append_hex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += lower_hex_digits[(value >> shift) & 0xF];
}

}  // namespace base
