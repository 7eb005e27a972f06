#include "lib/json/encode.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

// The escape of a byte below 0x80 that is not plain, written at `out`: at most six
// bytes. Returns the end.
char* write_ascii_escape(char* out, unsigned char c) noexcept {
  *out++ = '\\';
  switch (c) {
    case '"':
    case '\\':
      *out++ = static_cast<char>(c);
      return out;
    case '\n':
      *out++ = 'n';
      return out;
    case '\r':
      *out++ = 'r';
      return out;
    case '\t':
      *out++ = 't';
      return out;
    default:
      *out++ = 'u';
      *out++ = '0';
      *out++ = '0';
      *out++ = base::lower_hex_digits[c >> 4];
      *out++ = base::lower_hex_digits[c & 0xF];
      return out;
  }
}

// The escaped bytes of `text`, without the quotes, handed to `sink` (a string or a
// buffer with room made for them) as runs: the one algorithm of both writers.
template <class Sink>
void escape(std::string_view text, Sink& sink) {
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && plain_bytes[static_cast<unsigned char>(text[i])]) ++i;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      sink.append(text.data() + start, i - start);
      char escaped[6];
      sink.append(escaped, static_cast<size_t>(write_ascii_escape(escaped, c) - escaped));
      start = ++i;
      continue;
    }
    const base::DecodedRune d = base::decode_utf8(text.substr(i));
    const bool invalid = d.rune == base::replacement_char && d.width == 1;
    if (!invalid && d.rune != 0x2028 && d.rune != 0x2029) {
      i += d.width;
      continue;
    }
    sink.append(text.data() + start, i - start);
    sink.append(invalid ? "\\ufffd" : d.rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
    i += d.width;
    start = i;
  }
  sink.append(text.data() + start, i - start);
}

struct StringSink {
  std::string& out;
  void append(const char* bytes, size_t n) { out.append(bytes, n); }
};

struct BufferSink {
  char* out;
  void append(const char* bytes, size_t n) noexcept {
    if (n == 0) return;  // an empty view may hold no pointer, which memcpy must not get
    std::memcpy(out, bytes, n);
    out += n;
  }
};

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
  StringSink sink{out};
  escape(text, sink);
  out += '"';
}

char* write_string(char* out, std::string_view text) noexcept {
  *out++ = '"';
  BufferSink sink{out};
  escape(text, sink);
  *sink.out++ = '"';
  return sink.out;
}

void append_uint(std::string& out, std::uint64_t value) {
  char buf[20];
  out.append(buf, write_uint(buf, value));
}

char* write_uint(char* out, std::uint64_t value) noexcept { return std::to_chars(out, out + 20, value).ptr; }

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
