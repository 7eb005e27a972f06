#include "lib/tmpl/escape_funcs.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "lib/base/utf8.h"
#include "lib/tmpl/attr.h"
#include "lib/tmpl/escape_css.h"
#include "lib/tmpl/escape_js.h"
#include "lib/tmpl/escape_url.h"
#include "lib/tmpl/format.h"

namespace tmpl {

namespace {

// Replacements of the HTML escapers: `all` is text and quoted attributes, `nospace`
// unquoted attribute values, where white space and = also end or break the value.
constexpr const char* html_replacement(unsigned char c, bool nospace) {
  // NUL becomes U+FFFD, as the HTML tokenizer would read it; quotes use numeric
  // references ("&#34;" is shorter than "&quot;", "&apos;" is not HTML 4); '+'
  // guards against UTF-7.
  switch (c) {
    case 0:
      return nospace ? "&#xfffd;" : "\xEF\xBF\xBD";
    case '"':
      return "&#34;";
    case '&':
      return "&amp;";
    case '\'':
      return "&#39;";
    case '+':
      return "&#43;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      break;
  }
  if (!nospace) return nullptr;
  switch (c) {
    case '\t':
      return "&#9;";
    case '\n':
      return "&#10;";
    case '\v':
      return "&#11;";
    case '\f':
      return "&#12;";
    case '\r':
      return "&#13;";
    case ' ':
      return "&#32;";
    case '=':
      return "&#61;";
    case '`':
      return "&#96;";
    default:
      return nullptr;
  }
}

// Bytes that html_replace must look at: bit 0 in text and quoted attributes, bit 1
// in unquoted values (where every non-ASCII byte starts a rune to check). Every other
// byte is copied as it stands, so runs of them are skipped without a call each.
constexpr std::array<std::uint8_t, 256> html_special = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80)
      t[c] = 2;
    else
      t[c] = static_cast<std::uint8_t>((html_replacement(static_cast<unsigned char>(c), false) ? 1 : 0) |
                                       (html_replacement(static_cast<unsigned char>(c), true) ? 2 : 0));
  }
  return t;
}();

// Whether any byte of `s` has a bit of `look` in html_special. Most values of a page
// have none, and are short: they are read once here, without a branch a byte, and
// copied whole.
[[gnu::always_inline]] inline bool has_html_special(std::string_view s, std::uint8_t look) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::uint8_t seen = 0;
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) seen |= html_special[p[i]];
    return seen & look;
  }
  auto eight = [&](const unsigned char* q) {
    return static_cast<std::uint8_t>(html_special[q[0]] | html_special[q[1]] | html_special[q[2]] | html_special[q[3]] |
                                     html_special[q[4]] | html_special[q[5]] | html_special[q[6]] | html_special[q[7]]);
  };
  for (std::size_t i = 0; i + 8 <= n; i += 8) seen |= eight(p + i);
  seen |= eight(p + n - 8);  // the last bytes, overlapping the blocks before
  return seen & look;
}

void html_replace(std::string_view s, bool nospace, std::string& out) {
  const std::uint8_t look = nospace ? 2 : 1;
  if (!has_html_special(s, look)) {
    out += s;
    return;
  }
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s.size() - i >= 8) {  // eight plain bytes at a time, as long as they come
      const auto* p = reinterpret_cast<const unsigned char*>(s.data() + i);
      if (!((html_special[p[0]] | html_special[p[1]] | html_special[p[2]] | html_special[p[3]] | html_special[p[4]] |
             html_special[p[5]] | html_special[p[6]] | html_special[p[7]]) &
            look)) {
        i += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (!(html_special[c] & look)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (const char* repl = html_replacement(c, nospace)) {
        out.append(s, written, i - written);
        out += repl;
        written = i + 1;
      }
      ++i;
      continue;
    }
    auto d = base::decode_utf8(s.substr(i));
    // Noncharacters (and undecodable bytes) cannot be written raw into unquoted values.
    if (nospace && ((d.rune >= 0xFDD0 && d.rune <= 0xFDEF) || (d.rune >= 0xFFF0 && d.rune <= 0xFFFF))) {
      out.append(s, written, i - written);
      char buf[16];
      std::snprintf(buf, sizeof buf, "&#x%x;", static_cast<unsigned>(d.rune));
      out += buf;
      written = i + d.width;
    }
    i += d.width;
  }
  out.append(s, written);
}

// text/template's html: " ' & < > and NUL.
void html_builtin(std::string_view s, std::string& out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* repl = nullptr;
    switch (s[i]) {
      case '\0':
        repl = "\xEF\xBF\xBD";
        break;
      case '"':
        repl = "&#34;";
        break;
      case '\'':
        repl = "&#39;";
        break;
      case '&':
        repl = "&amp;";
        break;
      case '<':
        repl = "&lt;";
        break;
      case '>':
        repl = "&gt;";
        break;
      default:
        continue;
    }
    out.append(s, written, i - written);
    out += repl;
    written = i + 1;
  }
  out.append(s, written);
}

// url.QueryEscape: the form encoding of a query value, where a space is '+'.
void query_escape(std::string_view s, std::string& out) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
}

// A value printed as an attribute or element name: only ASCII letters and digits,
// and never a name whose value the escaper would read as URL, CSS or JS (an
// "on..." handler, "href", "style"), since the value after it was escaped for
// plain text.
void html_name_filter(std::string_view s, std::string& out) {
  if (s.empty()) {
    out += filter_failsafe;
    return;
  }
  std::string lower(s);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (attr_type(lower) != ContentType::plain) {
    out += filter_failsafe;
    return;
  }
  for (char c : lower) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      out += filter_failsafe;
      return;
    }
  }
  out += lower;
}

// How a function's input text shows nil arguments: text/template's html, js and
// urlquery print them as the text "<no value>"; html/template's _eval_args_ prints
// them as fmt.Sprint does, "<nil>", not a text, so blanks separate them; its escapers
// leave them out.
enum class NilArg { no_value, sprint, skip };

// The input text of a function: a lone text argument as it is, otherwise the
// arguments printed as fmt.Sprint does.
std::string_view input(std::span<const Value> args, NilArg nil, std::string& buf) {
  if (args.size() == 1 && args[0].kind() == Value::Kind::text) return args[0].as_text();
  bool prev_text = false, first = true;
  for (const Value& a : args) {
    if (a.is_nil() && nil == NilArg::skip) continue;
    bool is_text = a.kind() == Value::Kind::text || (a.is_nil() && nil == NilArg::no_value);
    if (!first && !is_text && !prev_text) buf += ' ';
    if (a.is_nil())
      buf += nil == NilArg::no_value ? "<no value>" : "<nil>";
    else
      append_print(buf, a);
    prev_text = is_text;
    first = false;
  }
  return buf;
}

}  // namespace

bool is_text_func(Func f) noexcept {
  return f == Func::html || f == Func::js || f == Func::urlquery || f >= Func::eval_args;
}

void apply_text_func(Func f, std::span<const Value> args, std::string& out) {
  // A page's usual value, one text escaped for element content or a quoted attribute,
  // goes straight to its escaper.
  if (is_html_text_escaper(f) && args.size() == 1) {
    if (args[0].kind() == Value::Kind::text) {
      html_replace(args[0].as_text(), false, out);
      return;
    }
    // Another value (a number, most often) is printed in place, and escaped from a
    // copy only when its text has something to replace.
    if (!args[0].is_nil()) {
      const std::size_t start = out.size();
      append_print(out, args[0]);
      if (has_html_special(std::string_view(out).substr(start), 1)) {
        const std::string printed = out.substr(start);
        out.resize(start);
        html_replace(printed, false, out);
      }
      return;
    }
  }
  std::string buf;
  switch (f) {
    case Func::html:
      html_builtin(input(args, NilArg::no_value, buf), out);
      return;
    case Func::js:
      js::escape_builtin(input(args, NilArg::no_value, buf), out);
      return;
    case Func::urlquery:
      query_escape(input(args, NilArg::no_value, buf), out);
      return;
    case Func::eval_args:
      out += input(args, NilArg::sprint, buf);
      return;
    case Func::esc_js_val:
      js::escape_value(args, out);
      return;
    case Func::esc_comment:
      return;
    default:
      break;
  }
  std::string_view s = input(args, NilArg::skip, buf);
  switch (f) {
    case Func::esc_attr:
    case Func::esc_html:
    case Func::esc_rcdata:
      html_replace(s, false, out);
      return;
    case Func::esc_nospace:
      // An empty unquoted value would let the next attribute's text become this one's.
      if (s.empty())
        out += filter_failsafe;
      else
        html_replace(s, true, out);
      return;
    case Func::esc_html_name:
      html_name_filter(s, out);
      return;
    case Func::esc_js_str:
      js::escape_string(s, out);
      return;
    case Func::esc_js_tmpl_lit:
      js::escape_template_literal(s, out);
      return;
    case Func::esc_js_regexp:
      js::escape_regexp(s, out);
      return;
    case Func::esc_css:
      css::escape(s, out);
      return;
    case Func::esc_css_value:
      css::filter_value(s, out);
      return;
    case Func::esc_url_filter:
      // "#" keeps the failsafe token a harmless fragment of the page itself.
      if (url::is_safe_url(s))
        out += s;
      else
        out += "#", out += filter_failsafe;
      return;
    case Func::esc_url_normalizer:
      url::process_url(s, true, out);
      return;
    case Func::esc_url:
      url::process_url(s, false, out);
      return;
    case Func::esc_srcset:
      url::filter_srcset(s, out);
      return;
    default:
      return;
  }
}

}  // namespace tmpl
