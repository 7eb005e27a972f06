// Number scan: where a numeric literal of the template language ends.
#pragma once

#include <cstddef>
#include <string_view>

namespace tmpl {

struct NumberScan {
  std::size_t end;  // offset just past the bytes read
  bool ok;          // false: a letter or digit follows what a number can hold
};

// Scans the number that starts at s[i] as Go's template lexer does: a sign, a
// base prefix (0x, 0o, 0b), digits with '_' separators, a fraction, an exponent
// ('e' for decimal, 'p' for hexadecimal) and an imaginary 'i'. The scan is loose
// on purpose; the parser checks the text with Go's number rules afterwards. When
// it fails, `end` covers the rune that spoilt the number, for the error message.
NumberScan scan_number(std::string_view s, std::size_t i);

}  // namespace tmpl
