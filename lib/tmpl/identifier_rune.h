// The identifier test of the template lexer: which runes may continue a name.
#pragma once

namespace tmpl {

// Whether `r` may appear in an identifier after its first character (letters, digits,
// '_'); every non-ASCII letter-like rune counts as a letter.
bool is_identifier_rune(char32_t r) noexcept;

}  // namespace tmpl
