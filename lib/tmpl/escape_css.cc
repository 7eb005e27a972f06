#include "lib/tmpl/escape_css.h"

#include "lib/base/ascii.h"
#include "lib/base/hex.h"
#include "lib/base/utf8.h"
#include "lib/tmpl/escape_funcs.h"

namespace tmpl::css {

namespace {

// The CSS escape of ASCII `c`, or null. Besides the bytes that end a string or a
// declaration (quotes, '\\', ';', '{', '}', newlines, which a CSS string may not
// hold raw), '<' and '>' keep "</style" out of a style element, '&' keeps
// character references out of a style attribute, '(' ')' ':' '/' keep a value
// from forming url(...), a scheme or a comment, and '+' guards against UTF-7.
const char* replacement(unsigned char c) {
  switch (c) {
    case 0:
      return "\\0";
    case '\t':
      return "\\9";
    case '\n':
      return "\\a";
    case '\f':
      return "\\c";
    case '\r':
      return "\\d";
    case '"':
      return "\\22";
    case '&':
      return "\\26";
    case '\'':
      return "\\27";
    case '(':
      return "\\28";
    case ')':
      return "\\29";
    case '+':
      return "\\2b";
    case '/':
      return "\\2f";
    case ':':
      return "\\3a";
    case ';':
      return "\\3b";
    case '<':
      return "\\3c";
    case '>':
      return "\\3e";
    case '\\':
      return "\\\\";
    case '{':
      return "\\7b";
    case '}':
      return "\\7d";
    default:
      return nullptr;
  }
}

}  // namespace

// A name character of CSS 2.1's grammar: letters, digits, '-', '_' and every
// non-ASCII code point.
bool is_nmchar(char32_t r) noexcept {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '_' ||
         (r >= 0x80 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Keywords are ASCII case-insensitive and must be whole words: "myurl(" is not
// "url(".
bool ends_with_keyword(std::string_view s, std::string_view kw) noexcept {
  if (s.size() < kw.size()) return false;
  std::size_t i = s.size() - kw.size();
  if (i != 0 && is_nmchar(base::decode_last_utf8(s.substr(0, i)).rune)) return false;
  for (std::size_t j = 0; j < kw.size(); ++j)
    if (base::ascii_lower(s[i + j]) != kw[j]) return false;
  return true;
}

// CSS escapes decoded as the browser does (CSS Syntax Level 3, 4.3.7): up to six
// hex digits name a code point, any other escaped character stands for itself.
// The escaper judges the decoded text, since that is what the browser acts on.
std::string decode(std::string_view s) {
  std::string b;
  while (!s.empty()) {
    auto i = s.find('\\');
    if (i == std::string_view::npos) i = s.size();
    b += s.substr(0, i);
    s.remove_prefix(i);
    if (s.size() < 2) break;
    if (base::is_hex_digit(s[1])) {
      std::size_t j = 2;
      while (j < s.size() && j < 7 && base::is_hex_digit(s[j])) ++j;
      char32_t r = 0;
      for (std::size_t k = 1; k < j; ++k) r = r * 16 + static_cast<char32_t>(base::hex_value(s[k]));
      // A seventh-digit overflow is read as five digits and a literal digit.
      if (r > 0x10FFFF) r /= 16, --j;
      base::append_utf8(b, r);
      s.remove_prefix(j);
      // One white space character ends an escape and belongs to it.
      if (!s.empty() && base::is_ascii_whitespace(s[0]))
        s.remove_prefix(s.size() >= 2 && s[0] == '\r' && s[1] == '\n' ? 2 : 1);
    } else {
      auto d = base::decode_utf8(s.substr(1));
      b += s.substr(1, d.width);
      s.remove_prefix(1 + d.width);
    }
  }
  return b;
}

void escape(std::string_view s, std::string& out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto d = base::decode_utf8(s.substr(i));
    const char* repl = d.rune < 0x80 ? replacement(static_cast<unsigned char>(d.rune)) : nullptr;
    std::size_t next = i + d.width;
    if (repl) {
      out.append(s, written, i - written);
      out += repl;
      written = next;
      // A hex escape runs on into a following hex digit and swallows one white
      // space character, so a space ends it there.
      if (std::string_view(repl) != "\\\\" &&
          (written == s.size() || base::is_hex_digit(s[written]) || base::is_ascii_whitespace(s[written])))
        out += ' ';
    }
    i = next;
  }
  out.append(s, written);
}

// A CSS value is let through only if it cannot leave the value it sits in: no
// quote, bracket, ';', '@' (an at-rule), '/' (comments) or "--" (the "<!--" and
// "-->" of HTML comments), and no "expression" or "-moz-binding", which ran script in old
// Internet Explorer and Firefox; anything else becomes the failsafe token.
void filter_value(std::string_view s, std::string& out) {
  std::string b = decode(s);
  std::string id;
  for (std::size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    switch (c) {
      case 0:
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
      case '<':
      case '>':
        out += filter_failsafe;
        return;
      case '-':
        if (i != 0 && b[i - 1] == '-') {
          out += filter_failsafe;
          return;
        }
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x80 && is_nmchar(static_cast<unsigned char>(c)))
          id += base::ascii_lower(c);
    }
  }
  // Checked on the decoded name characters without '-', so neither an escaped
  // letter ("ex\70ression") nor dashes ("-moz-binding") hide the word.
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    out += filter_failsafe;
    return;
  }
  out += b;
}

}  // namespace tmpl::css
