// CSS escapers and the CSS lexical rules the context scanner needs.
#pragma once

#include <string>
#include <string_view>

namespace tmpl::css {

// Appends `s` for a quoted CSS string: quotes, brackets, separators and white space
// become hex escapes (with a space after one that a hex digit or space follows).
void escape(std::string_view s, std::string& out);

// Appends `s` as a CSS value when it is plainly one (no quotes, brackets, comments,
// "expression" or "mozbinding" after unescaping); otherwise appends "ZgotmplZ".
void filter_value(std::string_view s, std::string& out);

// `s` with its CSS escapes (\41, \") decoded.
std::string decode(std::string_view s);

// Whether `r` is a CSS name character.
bool is_nmchar(char32_t r) noexcept;

// Whether `s` ends with the keyword `kw` (compared case-insensitively) not preceded by
// a name character.
bool ends_with_keyword(std::string_view s, std::string_view kw) noexcept;

}  // namespace tmpl::css
