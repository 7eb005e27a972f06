// UTF-8 helpers: rune decoding with Go's rules, encoding, quoting and printability.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tmpl::utf8 {

constexpr char32_t rune_error = 0xFFFD;

struct Decoded {
  char32_t rune;
  std::size_t size;  // bytes consumed: 0 only for empty input
};

// Decodes the first rune of `s`. An invalid or truncated sequence, a surrogate or an
// overlong form yields rune_error with size 1, as Go's utf8.DecodeRuneInString does.
Decoded decode(std::string_view s) noexcept;

// Decodes the last rune of `s`, with the same rules.
Decoded decode_last(std::string_view s) noexcept;

// Appends the UTF-8 form of `r` (rune_error for invalid code points).
void append(std::string& out, char32_t r);

// Whether `r` is printable in Go's sense (letters, marks, numbers, punctuation,
// symbols and the ASCII space). Unassigned code points count as printable.
bool is_print(char32_t r) noexcept;

// Whether `r` may appear in an identifier after its first character (letters, digits,
// '_'); every non-ASCII letter-like rune counts as a letter.
bool is_alnum(char32_t r) noexcept;

// Appends `s` as a double-quoted Go string literal, as strconv.Quote writes it.
void append_quoted(std::string& out, std::string_view s);

// `s` as a double-quoted Go string literal.
std::string quoted(std::string_view s);

// Appends the single-quoted Go character literal of `r`, as strconv.QuoteRune.
void append_quoted_rune(std::string& out, char32_t r);

}  // namespace tmpl::utf8
