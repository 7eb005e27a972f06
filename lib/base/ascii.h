// ASCII character classes and case folding, locale-free: the one home of the byte tests
// that protocol and template code share.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// `c` with A-Z mapped to a-z; every other byte unchanged.
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `c` is ASCII whitespace as HTML and CSS define it: tab, line feed, form
// feed, carriage return and space (not vertical tab).
constexpr bool is_ascii_whitespace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Whether `a` and `b` are equal once A-Z are folded to a-z (HTTP field names, tokens).
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace base
