#include "lib/base/go_quote.h"

#include <algorithm>
#include <iterator>

#include "lib/base/hex.h"
#include "lib/base/utf8.h"

namespace base {
namespace {

struct Range {
  char32_t first, last;
};

constexpr Range printable[] = {
#include "lib/base/printable_ranges.inc"
};

// Writes `r` as it stands inside a literal delimited by `quote`.
void append_escaped_rune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
  } else if (is_print(r)) {
    append_utf8(out, r);
  } else if (r >= '\a' && r <= '\r') {  // \a \b \t \n \v \f \r, in the order of their bytes
    out += '\\';
    out += "abtnvfr"[r - '\a'];
  } else if (r < ' ' || r == 0x7F) {
    out += "\\x";
    append_hex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    append_hex(out, r, 4);
  } else {
    out += "\\U";
    append_hex(out, r, 8);
  }
}

}  // namespace

bool is_print(char32_t r) noexcept {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  auto it = std::upper_bound(std::begin(printable), std::end(printable), r,
                             [](char32_t v, const Range& range) { return v < range.first; });
  return it != std::begin(printable) && r <= std::prev(it)->last;
}

void append_go_quoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = decode_utf8(s);
    if (d.rune == replacement_char && d.width == 1) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      append_escaped_rune(out, d.rune, '"');
    }
    s.remove_prefix(d.width);
  }
  out += '"';
}

std::string go_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_go_quoted(out, s);
  return out;
}

void append_go_quoted_rune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = replacement_char;
  out += '\'';
  append_escaped_rune(out, r, '\'');
  out += '\'';
}

}  // namespace base
