#include "lib/tmpl/transition_script.h"

#include <algorithm>

#include "lib/base/ascii.h"
#include "lib/base/go_quote.h"
#include "lib/base/utf8.h"
#include "lib/tmpl/escape_css.h"
#include "lib/tmpl/escape_js.h"

namespace tmpl::script {

namespace {

constexpr std::size_t npos = std::string_view::npos;

std::size_t eat_space(std::string_view s, std::size_t i) {
  while (i < s.size() && base::is_ascii_whitespace(s[i])) ++i;
  return i;
}

// The size of the JS white space or line terminator that ends `s` (which is not
// empty), or 0. ECMAScript's WhiteSpace and LineTerminator sets (with U+FEFF and
// the Unicode space separators) separate tokens, so they never decide what a '/'
// after them means and are stripped before the last token is read.
std::size_t js_space_suffix(std::string_view s) {
  static constexpr char32_t spaces[] = {'\f',   '\n',   '\r',   '\t',   '\v',   ' ',    0xA0,   0x1680, 0x2000,
                                        0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009,
                                        0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};
  auto d = base::decode_last_utf8(s);
  if (d.rune == base::replacement_char && d.width == 1) return 0;
  return std::find(std::begin(spaces), std::end(spaces), d.rune) != std::end(spaces) ? d.width : 0;
}

// Keywords after which an expression starts, so that "return /x/" holds a
// regexp literal; after any other identifier (a value) a '/' divides.
bool regexp_preceder_keyword(std::string_view w) {
  static constexpr std::string_view words[] = {"break", "case",       "continue", "delete", "do",  "else",   "finally",
                                               "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
  return std::find(std::begin(words), std::end(words), w) != std::end(words);
}

// Whether a '/' after `s` starts a regular expression or is a division.
// ECMAScript's lexical grammar has two goal symbols (InputElementRegExp and
// InputElementDiv) and only the parser knows which applies; the last token
// before the '/' decides it in almost all real code, the heuristic of Go's
// html/template and of the Closure templates. A wrong guess would let text the
// escaper reads as a regexp run as code, so a '/' whose meaning is unknown is
// refused by t_js.
JsCtx next_js_ctx(std::string_view s, JsCtx preceding) {
  while (!s.empty()) {
    std::size_t n = js_space_suffix(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  if (s.empty()) return preceding;
  char c = s.back();
  std::size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      // "x++ /y" divides (a postfix operator ends an operand), "x + /y/" holds a
      // regexp. The run is counted in pairs: "---" is "-- -", so an odd run ends
      // in an operator and an even one in a postfix operator.
      std::size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      return ((n - start) & 1) == 1 ? JsCtx::regexp : JsCtx::div_op;
    }
    case '.':
      // "42./x" divides a number; any other '.' wants an operand after it.
      return n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9' ? JsCtx::div_op : JsCtx::regexp;
    // Punctuators after which an operand comes. ')' and ']' are left out: they
    // mostly close an operand ("(a) / b", "a[0] / 2"), and the rarer
    // "if (x) /re/" is read as a division, as Go does.
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}':
      return JsCtx::regexp;
    default: {
      // The last token is a word: a value unless it is a keyword that wants an
      // expression. A number lands here too, as an operand.
      std::size_t j = n;
      while (j > 0 && js::is_ident_part(static_cast<unsigned char>(s[j - 1]))) --j;
      return regexp_preceder_keyword(s.substr(j)) ? JsCtx::regexp : JsCtx::div_op;
    }
  }
}

}  // namespace

// The first `runes` characters of `s`, quoted: error messages show where the
// fault starts without copying a whole template into the log.
std::string quote_cut(std::string_view s, std::size_t runes) {
  std::size_t n = 0;
  for (std::size_t r = 0; r < runes && n < s.size(); ++r)
    n += std::max<std::size_t>(1, base::decode_utf8(s.substr(n)).width);
  return base::go_quoted(s.substr(0, n));
}

namespace {

// A '/' at s[i] in JS: a comment, a regexp literal or a division.
Step js_slash(Context c, std::string_view s, std::size_t i) {
  if (i + 1 < s.size() && s[i + 1] == '/') {
    c.state = State::js_line_cmt, ++i;
  } else if (i + 1 < s.size() && s[i + 1] == '*') {
    c.state = State::js_block_cmt, ++i;
  } else if (c.js_ctx == JsCtx::regexp) {
    c.state = State::js_regexp;
  } else if (c.js_ctx == JsCtx::div_op) {
    c.js_ctx = JsCtx::regexp;
  } else {
    // After a branch that joined a division and a regexp context.
    return fail("'/' could start a division or regexp: " + quote_cut(s.substr(i), 32), s.size());
  }
  return {c, i + 1};
}

// Braces matter only inside a template literal's substitution, where the '}'
// that matches its "${" returns to the literal. After either brace an
// expression or a statement starts.
void js_brace(Context& c, char brace) {
  if (c.tmpl_depth > 0) {
    auto& open = c.braces[c.tmpl_depth - 1];
    if (brace == '{') {
      ++open;
    } else if (open == 0) {
      --c.tmpl_depth;
      c.state = State::js_tmpl_lit;
    } else {
      --open;
    }
  }
  c.js_ctx = JsCtx::regexp;
}

// A '-' at s[i] in JS: the "-->" of an HTML-like comment, or a run of dashes.
Step js_dash(Context c, std::string_view s, std::size_t i) {
  if (s.substr(i).starts_with("-->")) {
    c.state = State::js_html_close_cmt;
    return {c, i + 3};
  }
  // A run of dashes is read at once so that next_js_ctx sees all of it and
  // can count it in pairs; it stops before a "-->", which is a comment.
  std::size_t j = i;
  while (j < s.size() && s[j] == '-' && !s.substr(j).starts_with("-->")) ++j;
  c.js_ctx = next_js_ctx(s.substr(0, j), c.js_ctx);
  return {c, j};
}

}  // namespace

Step t_js(Context c, std::string_view s) {
  auto i = s.find_first_of("\"`'/{}<-");
  if (i == npos) {
    c.js_ctx = next_js_ctx(s, c.js_ctx);
    return {c, s.size()};
  }
  c.js_ctx = next_js_ctx(s.substr(0, i), c.js_ctx);
  switch (s[i]) {
    // Inside a string js_ctx means nothing; one fixed value keeps contexts that
    // differ only there equal, so that branches join. The end of a string sets
    // div_op: a literal is an operand.
    case '"':
      c.state = State::js_dq_str, c.js_ctx = JsCtx::regexp;
      break;
    case '\'':
      c.state = State::js_sq_str, c.js_ctx = JsCtx::regexp;
      break;
    case '`':
      c.state = State::js_tmpl_lit, c.js_ctx = JsCtx::regexp;
      break;
    case '/':
      return js_slash(c, s, i);
    case '{':
    case '}':
      js_brace(c, s[i]);
      break;
    case '<':
      // "<!--" and "-->" start line comments in classic scripts (ECMAScript
      // Annex B.1.1, HTML-like comments), as browsers read them.
      if (s.substr(i).starts_with("<!--"))
        c.state = State::js_html_open_cmt, i += 3;
      else
        c.js_ctx = JsCtx::regexp;
      break;
    case '-':
      return js_dash(c, s, i);
  }
  return {c, i + 1};
}

// A template literal ends at an unescaped '`' and holds JS again inside "${...}";
// the nesting depth is bounded so that a Context stays a small fixed value.
Step t_js_tmpl_lit(Context c, std::string_view s) {
  std::size_t k = 0;
  while (true) {
    auto i = s.find_first_of("`\\$", k);
    if (i == npos) return {c, s.size()};
    if (s[i] == '\\') {
      // A backslash at the end of a text node would escape the first byte an
      // action prints, which the escaper cannot see: refuse it.
      if (++i == s.size()) return fail("unfinished escape sequence in JS string: " + base::go_quoted(s), s.size());
    } else if (s[i] == '`') {
      c.state = State::js;
      c.js_ctx = JsCtx::div_op;
      return {c, i + 1};
    } else if (i + 1 < s.size() && s[i + 1] == '{') {
      if (c.tmpl_depth == max_template_literal_depth) return fail("template literals nest too deeply", s.size());
      c.braces[c.tmpl_depth++] = 0;
      c.state = State::js;
      c.js_ctx = JsCtx::regexp;
      return {c, i + 2};
    }
    k = i + 1;
  }
}

// Strings end at their unescaped quote. A regexp literal ends at an unescaped
// '/' outside a character class: "/[/]/" is one regexp (ECMAScript
// RegularExpressionClass). An action inside a class is refused at text end,
// since its characters could close the class or the literal.
Step t_js_delimited(Context c, std::string_view s) {
  std::string_view specials = c.state == State::js_sq_str ? "\\'" : c.state == State::js_regexp ? "\\/[]" : "\\\"";
  std::size_t k = 0;
  bool in_charset = false;
  while (true) {
    auto i = s.find_first_of(specials, k);
    if (i == npos) break;
    switch (s[i]) {
      case '\\':
        if (++i == s.size()) return fail("unfinished escape sequence in JS string: " + base::go_quoted(s), s.size());
        break;
      case '[':
        in_charset = true;
        break;
      case ']':
        in_charset = false;
        break;
      default:
        if (!in_charset) {
          c.state = State::js;
          c.js_ctx = JsCtx::div_op;
          return {c, i + 1};
        }
    }
    k = i + 1;
  }
  if (in_charset) return fail("unfinished JS regexp charset: " + base::go_quoted(s), s.size());
  return {c, s.size()};
}

// JS and CSS share "/* ... */"; neither nests.
Step t_block_cmt(Context c, std::string_view s) {
  auto i = s.find("*/");
  if (i == npos) return {c, s.size()};
  c.state = c.state == State::js_block_cmt ? State::js : State::css;
  return {c, i + 2};
}

// CSS has no line comments in its syntax, yet browsers accept "//" as one; it
// ends at a CSS newline (\n, \r, \f). A JS line comment, like the HTML-like
// comments, ends at any ECMAScript LineTerminator, U+2028 and U+2029 included.
// The terminator itself is not part of the comment (ECMAScript 5 section 7.4), so
// it is left for the script state.
Step t_line_cmt(Context c, std::string_view s) {
  bool css = c.state == State::css_line_cmt;
  std::size_t i = npos;
  if (css) {
    i = s.find_first_of("\n\f\r");
  } else {
    for (std::size_t j = 0; j < s.size() && i == npos; ++j) {
      if (s[j] == '\n' || s[j] == '\r' || s.substr(j).starts_with("\xE2\x80\xA8") ||
          s.substr(j).starts_with("\xE2\x80\xA9"))
        i = j;
    }
  }
  if (i == npos) return {c, s.size()};
  c.state = css ? State::css : State::js;
  return {c, i};
}

// CSS strings and url(...) are the only places where a value needs more than
// CSS value escaping. Every quoted string is treated as a URL, the cautious
// reading: font names and content strings hold no ':', '?' or '#' and so never
// leave the start of a URL.
Step t_css(Context c, std::string_view s) {
  std::size_t k = 0;
  while (true) {
    auto i = s.find_first_of("(\"'/", k);
    if (i == npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        while (!p.empty() && base::is_ascii_whitespace(p.back())) p.remove_suffix(1);
        // "url(" with optional white space and then a quote is a function of a
        // string; without a quote it is a url-token (CSS Syntax Level 3, 4.3.6),
        // which ends at white space or ')'.
        if (css::ends_with_keyword(p, "url")) {
          std::size_t j = eat_space(s, i + 1);
          if (j != s.size() && s[j] == '"')
            c.state = State::css_dq_url, ++j;
          else if (j != s.size() && s[j] == '\'')
            c.state = State::css_sq_url, ++j;
          else
            c.state = State::css_url;
          return {c, j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) {
          c.state = s[i + 1] == '/' ? State::css_line_cmt : State::css_block_cmt;
          return {c, i + 2};
        }
        break;
      case '"':
        c.state = State::css_dq_str;
        return {c, i + 1};
      case '\'':
        c.state = State::css_sq_str;
        return {c, i + 1};
    }
    k = i + 1;
  }
}

// The URL part of a CSS string is judged on its decoded text: "\3f" is a '?' to
// the browser (CSS Syntax Level 3, 4.3.7, consume an escaped code point).
Step t_css_str(Context c, std::string_view s) {
  std::string_view end_and_esc = c.state == State::css_dq_str || c.state == State::css_dq_url ? "\\\""
                                 : c.state == State::css_url                                  ? "\\\t\n\f\r )"
                                                                                              : "\\'";
  std::size_t k = 0;
  while (true) {
    auto i = s.find_first_of(end_and_esc, k);
    if (i == npos) {
      auto [d, n] = t_url(c, css::decode(s.substr(k)));
      (void)n;
      return {d, s.size()};
    }
    if (s[i] == '\\') {
      if (++i == s.size()) return fail("unfinished escape sequence in CSS string: " + base::go_quoted(s), s.size());
    } else {
      c.state = State::css;
      return {c, i + 1};
    }
    c = t_url(c, css::decode(s.substr(0, i + 1))).first;
    k = i + 1;
  }
}

// After '?' or '#' a value may be percent-encoded in full; before it only
// normalised, and at the very start its scheme is filtered (no "javascript:").
// Leading white space does not start the URL: HTML allows a valid URL
// potentially surrounded by spaces.
Step t_url(Context c, std::string_view s) {
  if (s.find_first_of("#?") != npos)
    c.url_part = UrlPart::query_or_frag;
  else if (s.size() != eat_space(s, 0) && c.url_part == UrlPart::none)
    c.url_part = UrlPart::pre_query;
  return {c, s.size()};
}

}  // namespace tmpl::script
