#include "lib/tmpl/utf8.h"

namespace tmpl::utf8 {

namespace {

constexpr char lower_hex[] = "0123456789abcdef";

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Ranges of runes at or above U+0100 that Go's unicode.IsPrint rejects: spaces other
// than U+0020, format and control characters, surrogates, private use and
// noncharacters. Unassigned code points are not tracked.
constexpr char32_t not_print[][2] = {
    {0x0600, 0x0605},    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
    {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
    {0xFFFE, 0xFFFF},    {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};

// Blocks of punctuation and symbols (general punctuation, currency, arrows, math,
// technical and box drawing, dingbats, CJK punctuation, emoji).
constexpr char32_t not_letter[][2] = {
    {0x2000, 0x206F}, {0x20A0, 0x20CF}, {0x2190, 0x2BFF}, {0x2E00, 0x2E7F},   {0x3000, 0x303F},
    {0xFE10, 0xFE1F}, {0xFE30, 0xFE6F}, {0xFF01, 0xFF0F}, {0x1F000, 0x1FAFF},
};

}  // namespace

Decoded decode(std::string_view s) noexcept {
  if (s.empty()) return {rune_error, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t r, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {rune_error, 1};
  }
  if (s.size() < n) return {rune_error, 1};
  for (std::size_t i = 1; i < n; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!continuation(c)) return {rune_error, 1};
    r = (r << 6) | (c & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {rune_error, 1};
  return {r, n};
}

Decoded decode_last(std::string_view s) noexcept {
  if (s.empty()) return {rune_error, 0};
  std::size_t start = s.size() - 1;
  std::size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && continuation(static_cast<unsigned char>(s[start]))) --start;
  Decoded d = decode(s.substr(start));
  if (start + d.size != s.size()) return {rune_error, 1};
  return d;
}

void append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = rune_error;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool is_print(char32_t r) noexcept {
  if (r < 0x100) return (r >= 0x20 && r <= 0x7E) || (r >= 0xA1 && r != 0xAD);
  if (r > 0x10FFFF) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // the last two code points of every plane
  for (const auto& range : not_print)
    if (r >= range[0] && r <= range[1]) return false;
  return true;
}

bool is_alnum(char32_t r) noexcept {
  if (r < 0x80) return r == '_' || (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  if (r < 0xC0) return r == 0xAA || r == 0xB5 || r == 0xBA;
  if (r == 0xD7 || r == 0xF7 || r == rune_error || !is_print(r)) return false;
  // Punctuation and symbol blocks; every other printable rune counts as a letter.
  for (const auto& range : not_letter)
    if (r >= range[0] && r <= range[1]) return false;
  return true;
}

namespace {

void append_escaped_rune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (is_print(r)) {
    append(out, r);
    return;
  }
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
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(lower_hex[r >> 4]);
    out.push_back(lower_hex[r & 0xF]);
    return;
  }
  int digits = r < 0x10000 ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(lower_hex[(r >> shift) & 0xF]);
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    Decoded d = decode(s);
    if (d.rune == rune_error && d.size == 1) {
      auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(lower_hex[b >> 4]);
      out.push_back(lower_hex[b & 0xF]);
    } else {
      append_escaped_rune(out, d.rune, '"');
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

void append_quoted_rune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = rune_error;
  out.push_back('\'');
  append_escaped_rune(out, r, '\'');
  out.push_back('\'');
}

}  // namespace tmpl::utf8
