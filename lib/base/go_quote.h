// Go's quoted literals (strconv.Quote and strconv.QuoteRune) and the printable code points they keep.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Whether Go's strconv.IsPrint accepts `r`: letters, marks, numbers, punctuation and
// symbols of Unicode 13.0.0 (the version of Go 1.19), and the ASCII space. Spaces other
// than U+0020, controls, format characters, surrogates, private use, noncharacters and
// unassigned code points are not printable.
bool is_print(char32_t r) noexcept;

// Appends `s` between double quotes as strconv.Quote writes it: `"` and `\` get a
// backslash; BEL, BS, FF, LF, CR, TAB and VT are written \a \b \f \n \r \t \v; other
// bytes below 0x20 and DEL as \xhh; a byte that is not part of well-formed UTF-8 as
// \xhh; a code point that is not printable as \uhhhh or \Uhhhhhhhh; everything else as
// it is. Hex digits are lower case.
void append_go_quoted(std::string& out, std::string_view s);

// `s` as append_go_quoted() writes it.
std::string go_quoted(std::string_view s);

// Appends the single-quoted character literal of `r` as strconv.QuoteRune writes it; a
// surrogate or a value above U+10FFFF is written as U+FFFD.
void append_go_quoted_rune(std::string& out, char32_t r);

}  // namespace base
