/*
 * Turns text into a double-quoted literal, one decoded code point at a time. quote() drives the
 * loop: malformed bytes become hex escapes, quotes and backslashes get a backslash, printable
 * characters are copied, and the rest goes to append_escaped(). Whether a non-ASCII character is
 * printable is looked up in a sorted table of excluded ranges.
 */
#include "lib/flag/quote.h"

#include <algorithm>
#include <iterator>

#include "lib/base/utf8.h"

namespace flag {
namespace {

constexpr char lower_hex[] = "0123456789abcdef";

// Both ends belong to the range.
struct Range {
  char32_t first, last;
};

// Non-ASCII code points that are not printable: the C1 controls and the characters of
// the Unicode categories Zs (but U+0020), Zl, Zp, Cf and Co, and the noncharacters.
// Sorted, so a binary search finds them.
constexpr Range not_printable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool is_printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF are noncharacters in every plane
  // Finds the first range that starts after `r`, so only the one before it can contain `r`. For
  // U+2010 that is 2000 to 200F, which ends too early, so the character is printable.
  auto it = std::upper_bound(std::begin(not_printable), std::end(not_printable), r,
                             [](char32_t v, const Range& range) { return v < range.first; });
  return it == std::begin(not_printable) || r > std::prev(it)->last;
}

void append_hex(std::string& out, char prefix, char32_t value, int digits) {
  out += '\\';
  out += prefix;
  // Takes the digits from the highest down, with leading zeros: 0xAD with four digits uses shifts
  // 12, 8, 4 and 0 and gives "00ad".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += lower_hex[(value >> shift) & 0xF];
}

void append_escaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F)
    append_hex(out, 'x', r, 2);
  else if (r < 0x10000)
    append_hex(out, 'u', r, 4);
  else
    append_hex(out, 'U', r, 8);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const base::DecodedRune d = base::decode_utf8(text);
    // The width tells a malformed byte from a real U+FFFD in the text, which decodes with width 3
    // and is copied as it is.
    if (d.rune == base::replacement_char && d.width == 1) {
      append_hex(out, 'x', static_cast<unsigned char>(text[0]), 2);
    } else if (d.rune == '"' || d.rune == '\\') {
      out += '\\';
      out += static_cast<char>(d.rune);
    } else if (is_printable(d.rune)) {
      out.append(text.substr(0, d.width));
    } else {
      append_escaped(out, d.rune);
    }
    // The width is at least 1 for non-empty text, so the loop always ends.
    text.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

}  // namespace flag
