// Script escapers: values written into JavaScript code, strings, regexps and template literals.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/tmpl/value.h"

namespace tmpl::js {

// The built-in js function: backslash escapes for quotes and backslash, \uXXXX for
// < > & = and for control and unprintable characters.
void escape_builtin(std::string_view s, std::string& out);

// Inside a quoted JS string: every character that could end the string, start an
// HTML construct or break a line is escaped.
void escape_string(std::string_view s, std::string& out);

// Inside a template literal: as in strings, plus ` $ { }.
void escape_template_literal(std::string_view s, std::string& out);

// Inside a regular expression literal: also every regexp metacharacter; the empty
// text becomes "(?:)" so the literal does not turn into a comment.
void escape_regexp(std::string_view s, std::string& out);

// A value in JS expression context: its JSON form, padded with spaces where it would
// otherwise run into an adjacent identifier; several arguments are printed as one text.
void escape_value(std::span<const Value> args, std::string& out);

// Whether `r` can continue a JS identifier or numeric literal (ASCII only).
bool is_ident_part(char32_t r) noexcept;

}  // namespace tmpl::js
