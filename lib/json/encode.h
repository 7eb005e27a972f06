// JSON encoding of single values: strings, unsigned integers and 64-bit floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json {

// Appends `text` as a JSON string. `"` and `\` get a backslash; LF, CR and TAB are
// written \n \r \t; every other byte below 0x20 as \u00hh (lower-case hex, no short
// forms for BS or FF); "<", ">" and "&" as \u003c \u003e \u0026, so the output is
// safe inside HTML; U+2028 and U+2029 as \u2028 \u2029, so it is safe inside
// JavaScript; each byte that is not part of well-formed UTF-8 as \ufffd. Every other
// byte, DEL included, is written as it is.
void append_string(std::string& out, std::string_view text);

// The most bytes append_string writes for a text of `size` bytes: each byte may take
// six ("\u00hh", or "\ufffd" for a byte of invalid UTF-8), and the quotes two.
constexpr std::size_t max_string_size(std::size_t size) noexcept { return 6 * size + 2; }

// append_string's bytes written at `out`, which has room for max_string_size(
// text.size()) of them; returns the end of what it wrote. For a writer that makes room
// for a whole document once.
char* write_string(char* out, std::string_view text) noexcept;

// Appends `value` in decimal digits.
void append_uint(std::string& out, std::uint64_t value);
// The same at `out`, which has room for 20 bytes; returns the end of what it wrote.
char* write_uint(char* out, std::uint64_t value) noexcept;

// Appends `value` with the fewest significant digits that read back to it: plain
// decimal for zero and for magnitudes in [1e-6, 1e21) ("52", "52.5", "-0",
// "0.000001", "100000000000000000000"), otherwise exponent form with a sign and no
// leading zero in the exponent ("1e-7", "1.5e-10", "1e+21"). Returns false and
// appends nothing when `value` is not finite.
[[nodiscard]] bool append_double(std::string& out, double value);

}  // namespace json
