// UTF-8 helpers of the template engine: lib/base's decoding, encoding, quoting and
// printability under the names the engine uses, and the identifier test of its lexer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/go_quote.h"
#include "lib/base/utf8.h"

namespace tmpl::utf8 {

constexpr char32_t rune_error = base::replacement_char;

struct Decoded {
  char32_t rune;
  std::size_t size;  // bytes consumed: 0 only for empty input
};

// Decodes the first rune of `s`. An invalid or truncated sequence, a surrogate or an
// overlong form yields rune_error with size 1, as Go's utf8.DecodeRuneInString does.
inline Decoded decode(std::string_view s) noexcept {
  const base::DecodedRune d = base::decode_utf8(s);
  return {d.rune, d.width};
}

// Decodes the last rune of `s`, with the same rules.
Decoded decode_last(std::string_view s) noexcept;

// Appends the UTF-8 form of `r` (rune_error for invalid code points).
inline void append(std::string& out, char32_t r) { base::append_utf8(out, r); }

// Whether `r` is printable in Go's sense (strconv.IsPrint of Go 1.19).
inline bool is_print(char32_t r) noexcept { return base::is_print(r); }

// Whether `r` may appear in an identifier after its first character (letters, digits,
// '_'); every non-ASCII letter-like rune counts as a letter.
bool is_alnum(char32_t r) noexcept;

// Appends `s` as a double-quoted Go string literal, as strconv.Quote writes it.
inline void append_quoted(std::string& out, std::string_view s) { base::append_go_quoted(out, s); }

// `s` as a double-quoted Go string literal.
inline std::string quoted(std::string_view s) { return base::go_quoted(s); }

// Appends the single-quoted Go character literal of `r`, as strconv.QuoteRune.
inline void append_quoted_rune(std::string& out, char32_t r) { base::append_go_quoted_rune(out, r); }

}  // namespace tmpl::utf8
