// UTF-8 decoding and encoding one code point at a time, by the well-formedness rules of RFC 3629.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t replacement_char = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes consumed: 1 to 4, or 0 for empty input
};

// Decodes the code point at the start of `s`. An empty `s` gives {U+FFFD, 0}. A byte
// that does not begin a well-formed sequence (a stray continuation byte, an overlong
// form, a surrogate, a value above U+10FFFF, a truncated sequence) gives {U+FFFD, 1},
// so the caller replaces that one byte and resumes at the next. A well-formed U+FFFD
// gives {U+FFFD, 3}.
constexpr DecodedRune decode_utf8(std::string_view s) noexcept {
  if (s.empty()) return {replacement_char, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune invalid{replacement_char, 1};
  std::size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte (RFC 3629, section 4)
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  if (s.size() < width) return invalid;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return invalid;
  char32_t rune = b0 & (0x7F >> width);
  rune = (rune << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return invalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, width};
}

// Decodes the code point at the end of `s`, by the rules of decode_utf8: {U+FFFD, 0}
// for an empty `s`, {U+FFFD, 1} where the last bytes are no well-formed sequence, as
// Go's utf8.DecodeLastRuneInString does.
constexpr DecodedRune decode_last_utf8(std::string_view s) noexcept {
  if (s.empty()) return {replacement_char, 0};
  std::size_t start = s.size() - 1;
  const std::size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const DecodedRune d = decode_utf8(s.substr(start));
  if (start + d.width != s.size()) return {replacement_char, 1};
  return d;
}

// Appends the UTF-8 form of `r`; a surrogate or a value above U+10FFFF is written as
// U+FFFD.
inline void append_utf8(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = replacement_char;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    const char b[] = {static_cast<char>(0xC0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, sizeof b);
  } else if (r < 0x10000) {
    const char b[] = {static_cast<char>(0xE0 | (r >> 12)), static_cast<char>(0x80 | ((r >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, sizeof b);
  } else {
    const char b[] = {static_cast<char>(0xF0 | (r >> 18)), static_cast<char>(0x80 | ((r >> 12) & 0x3F)),
                      static_cast<char>(0x80 | ((r >> 6) & 0x3F)), static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, sizeof b);
  }
}

}  // namespace base
