#include "lib/tmpl/literal.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "lib/base/ascii.h"
#include "lib/base/go_quote.h"
#include "lib/base/hex.h"
#include "lib/base/utf8.h"

namespace tmpl {

namespace {

using base::ascii_lower;

// Decodes one character or escape of a quoted literal at the start of `s`, removing
// it; `byte` tells whether the result is a raw byte (\x, octal) rather than a rune.
bool unquote_one(std::string_view& s, char quote, char32_t& r, bool& byte) {
  byte = false;
  if (s.empty()) return false;
  if (s[0] != '\\') {
    if (s[0] == quote && quote == '\'') return false;
    auto d = base::decode_utf8(s);
    r = d.rune;
    byte = d.rune == base::replacement_char && d.width == 1;
    if (byte) r = static_cast<unsigned char>(s[0]);
    s.remove_prefix(d.width);
    return true;
  }
  if (s.size() < 2) return false;
  char c = s[1];
  s.remove_prefix(2);
  switch (c) {
    case 'a':
      r = '\a';
      return true;
    case 'b':
      r = '\b';
      return true;
    case 'f':
      r = '\f';
      return true;
    case 'n':
      r = '\n';
      return true;
    case 'r':
      r = '\r';
      return true;
    case 't':
      r = '\t';
      return true;
    case 'v':
      r = '\v';
      return true;
    case '\\':
      r = '\\';
      return true;
    case '\'':
    case '"':
      if (c != quote) return false;
      r = static_cast<char32_t>(c);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      std::size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      char32_t v = 0;
      for (std::size_t i = 0; i < n; ++i) {
        int h = base::hex_value(s[i]);
        if (h < 0) return false;
        v = v * 16 + static_cast<char32_t>(h);
      }
      s.remove_prefix(n);
      if (c == 'x') {
        byte = true;
      } else if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return false;
      }
      r = v;
      return true;
    }
    default:
      if (c < '0' || c > '7' || s.size() < 2) return false;
      {
        char32_t v = static_cast<char32_t>(c - '0');
        for (int i = 0; i < 2; ++i) {
          if (s[i] < '0' || s[i] > '7') return false;
          v = v * 8 + static_cast<char32_t>(s[i] - '0');
        }
        if (v > 255) return false;
        s.remove_prefix(2);
        r = v;
        byte = true;
      }
      return true;
  }
}

bool underscore_ok(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (ascii_lower(s[1]) == 'b' || ascii_lower(s[1]) == 'o' || ascii_lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = ascii_lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && ascii_lower(s[i]) >= 'a' && ascii_lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// strconv.ParseUint(s, 0, 64).
std::optional<std::uint64_t> parse_uint(std::string_view s) {
  if (s.empty() || !underscore_ok(s)) return std::nullopt;
  int base = 10;
  if (s[0] == '0' && s.size() > 1) {
    char p = ascii_lower(s[1]);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t v = 0;
  bool any = false;
  for (char c : s) {
    if (c == '_') continue;
    int d = base::hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / base) return std::nullopt;
    v = v * base + static_cast<unsigned>(d);
    any = true;
  }
  if (!any && base != 8) return std::nullopt;
  return v;
}

// strconv.ParseInt(s, 0, 64).
std::optional<std::int64_t> parse_int(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = parse_uint(s);
  if (!u) return std::nullopt;
  constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!neg) {
    if (*u > limit) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (*u > limit + 1) return std::nullopt;
  return static_cast<std::int64_t>(0 - *u);
}

// strconv.ParseFloat(s, 64) for the forms the lexer produces.
std::optional<double> parse_float(std::string_view s) {
  if (s.empty() || !underscore_ok(s)) return std::nullopt;
  std::string clean = without_underscores(s);
  std::string_view body = clean;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  bool hex = body.size() >= 2 && body[0] == '0' && ascii_lower(body[1]) == 'x';
  if (body.size() >= 2 && body[0] == '0' && (ascii_lower(body[1]) == 'o' || ascii_lower(body[1]) == 'b'))
    return std::nullopt;
  if (hex && clean.find_first_of("pP") == std::string::npos) return std::nullopt;
  if (!hex && clean.find_first_of("pP") != std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double f = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(f)) return std::nullopt;
  return f;
}

}  // namespace

std::optional<std::string> unquote(std::string_view literal) {
  if (literal.size() < 2) return std::nullopt;
  char quote = literal.front();
  if (literal.back() != quote) return std::nullopt;
  std::string_view body = literal.substr(1, literal.size() - 2);
  std::string out;
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return std::nullopt;
    for (char c : body)
      if (c != '\r') out += c;
    return out;
  }
  if (quote != '"') return std::nullopt;
  while (!body.empty()) {
    if (body[0] == '"' || body[0] == '\n') return std::nullopt;
    char32_t r;
    bool byte;
    if (!unquote_one(body, '"', r, byte)) return std::nullopt;
    if (byte)
      out += static_cast<char>(r);
    else
      base::append_utf8(out, r);
  }
  return out;
}

std::optional<char32_t> unquote_char(std::string_view literal) {
  if (literal.size() < 3 || literal.front() != '\'' || literal.back() != '\'') return std::nullopt;
  std::string_view body = literal.substr(1, literal.size() - 2);
  char32_t r;
  bool byte;
  if (!unquote_one(body, '\'', r, byte) || !body.empty()) return std::nullopt;
  return r;
}

bool prints_as_float(std::string_view text) noexcept {
  if (!text.empty() && text[0] == '\'') return false;
  bool hex = text.size() > 2 && text[0] == '0' && ascii_lower(text[1]) == 'x';
  if (hex) return text.find_first_of("pP") != std::string_view::npos;
  return text.find_first_of(".eEpP") != std::string_view::npos;
}

std::optional<Number> parse_number(std::string_view text, std::string& error) {
  Number n;
  auto u = parse_uint(text);
  if (u) n.is_uint = true, n.u = *u;
  auto i = parse_int(text);
  if (i) {
    n.is_int = true, n.i = *i;
    if (*i == 0) n.is_uint = true, n.u = 0;
  }
  if (n.is_int) {
    n.is_float = true, n.f = static_cast<double>(n.i);
  } else if (n.is_uint) {
    n.is_float = true, n.f = static_cast<double>(n.u);
  } else if (auto f = parse_float(text)) {
    if (text.find_first_of(".eEpP") == std::string_view::npos) {
      error = "integer overflow: " + base::go_quoted(text);
      return std::nullopt;
    }
    n.is_float = true, n.f = *f;
    if (*f >= -9223372036854775808.0 && *f < 9223372036854775808.0 &&
        static_cast<double>(static_cast<std::int64_t>(*f)) == *f)
      n.is_int = true, n.i = static_cast<std::int64_t>(*f);
    if (*f >= 0 && *f < 18446744073709551616.0 && static_cast<double>(static_cast<std::uint64_t>(*f)) == *f)
      n.is_uint = true, n.u = static_cast<std::uint64_t>(*f);
  }
  if (!n.is_int && !n.is_uint && !n.is_float) {
    error = "illegal number syntax: " + base::go_quoted(text);
    return std::nullopt;
  }
  return n;
}

}  // namespace tmpl
