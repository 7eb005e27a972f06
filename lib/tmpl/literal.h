// Literals: the values of quoted strings, character constants and numbers in actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tmpl {

// The value of a Go string literal, "..." or `...`; nullopt when it is malformed.
std::optional<std::string> unquote(std::string_view literal);

// The rune of a Go character literal such as 'a' or '\n'; nullopt when malformed.
std::optional<char32_t> unquote_char(std::string_view literal);

// A number constant with every representation it has, as Go's template parser keeps.
struct Number {
  bool is_int = false, is_uint = false, is_float = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

// Parses a number token (not a character constant). On failure returns nullopt and
// sets `error` to the message ("illegal number syntax: \"1x\"", "integer overflow: ...").
std::optional<Number> parse_number(std::string_view text, std::string& error);

// Whether an integer or float literal counts as a float constant when it stands
// alone (it has a '.', exponent or 'p' and is not hexadecimal or a character).
bool prints_as_float(std::string_view text) noexcept;

}  // namespace tmpl
