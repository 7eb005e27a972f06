#include "lib/tmpl/number_scan.h"

#include "lib/base/utf8.h"
#include "lib/tmpl/identifier_rune.h"

namespace tmpl {

namespace {

struct Cursor {
  std::string_view s;
  std::size_t i;

  bool accept(std::string_view valid) {
    if (i < s.size() && valid.find(s[i]) != std::string_view::npos) return ++i, true;
    return false;
  }
  void accept_run(std::string_view valid) {
    while (accept(valid)) {
    }
  }
};

constexpr std::string_view decimal_digits = "0123456789_";
constexpr std::string_view hex_digits = "0123456789abcdefABCDEF_";

}  // namespace

NumberScan scan_number(std::string_view s, std::size_t i) {
  Cursor c{s, i};
  c.accept("+-");
  std::string_view digits = decimal_digits;
  if (c.accept("0")) {
    if (c.accept("xX"))
      digits = hex_digits;
    else if (c.accept("oO"))
      digits = "01234567_";
    else if (c.accept("bB"))
      digits = "01_";
  }
  c.accept_run(digits);
  if (c.accept(".")) c.accept_run(digits);
  // The exponent's digits are decimal in both forms, as in Go ("0x1p-2").
  if (digits == decimal_digits && c.accept("eE")) {
    c.accept("+-");
    c.accept_run(decimal_digits);
  }
  if (digits == hex_digits && c.accept("pP")) {
    c.accept("+-");
    c.accept_run(decimal_digits);
  }
  c.accept("i");
  // "12ab" is one bad token, not the number 12 and a word.
  if (c.i < s.size()) {
    base::DecodedRune d = base::decode_utf8(s.substr(c.i));
    if (d.width != 0 && is_identifier_rune(d.rune)) return {c.i + d.width, false};
  }
  return {c.i, true};
}

}  // namespace tmpl
