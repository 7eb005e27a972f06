#include "lib/json/encode.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "lib/base/hex.h"
#include "lib/base/utf8.h"

namespace json {
namespace {

// Bytes below 0x80 that go out as they are.
constexpr bool plain_ascii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// plain_ascii for every byte, so that a run of plain bytes costs one load and one
// test a byte.
constexpr auto plain_bytes = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = plain_ascii(static_cast<unsigned char>(c));
  return table;
}();

void append_ascii_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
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
    default:
      out += "\\u00";
      out += base::lower_hex_digits[c >> 4];
      out += base::lower_hex_digits[c & 0xF];
  }
}

// d.ddde-x / d.ddde+x: the exponent with its sign and no leading zero.
void append_exponent_form(std::string& out, std::string_view digits, int exponent) {
  out += digits[0];
  if (digits.size() > 1) out.append(".").append(digits.substr(1));
  out += exponent < 0 ? "e-" : "e+";
  append_uint(out, static_cast<std::uint64_t>(std::abs(exponent)));
}

// Digits d1 d2 ... with the decimal point after the (exponent + 1)-th, padded with zeros.
void append_plain_form(std::string& out, std::string_view digits, int exponent) {
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
  } else if (point >= count) {
    out.append(digits).append(static_cast<size_t>(point - count), '0');
  } else {
    const auto split = static_cast<size_t>(point);
    out.append(digits.substr(0, split)).append(".").append(digits.substr(split));
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && plain_bytes[static_cast<unsigned char>(text[i])]) ++i;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.append(text, start, i - start);
      append_ascii_escape(out, c);
      start = ++i;
      continue;
    }
    const base::DecodedRune d = base::decode_utf8(text.substr(i));
    const bool invalid = d.rune == base::replacement_char && d.width == 1;
    if (!invalid && d.rune != 0x2028 && d.rune != 0x2029) {
      i += d.width;
      continue;
    }
    out.append(text, start, i - start);
    out += invalid ? "\\ufffd" : d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    i += d.width;
    start = i;
  }
  out.append(text, start, i - start);
  out += '"';
}

void append_uint(std::string& out, std::uint64_t value) {
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

bool append_double(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return true;
  }
  // The shortest round-trip digits come as -d.dddde±xx (at least two exponent
  // digits); they are then laid out in the notation that the magnitude calls for.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<size_t>(r.ptr - sci));
  const size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);
  if (text[e + 1] == '-') exponent = -exponent;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  char digit_buf[24];  // at most 17 significant digits
  size_t count = 0;
  for (char c : mantissa)
    if (c != '.') digit_buf[count++] = c;
  const std::string_view digits(digit_buf, count);
  const double magnitude = std::fabs(value);
  if (magnitude < 1e-6 || magnitude >= 1e21)
    append_exponent_form(out, digits, exponent);
  else
    append_plain_form(out, digits, exponent);
  return true;
}

}  // namespace json
