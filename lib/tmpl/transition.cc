#include "lib/tmpl/transition.h"

#include <algorithm>

#include "lib/tmpl/attr.h"
#include "lib/tmpl/escape_css.h"
#include "lib/tmpl/escape_js.h"
#include "lib/tmpl/utf8.h"

namespace tmpl {

namespace {

using Step = std::pair<Context, std::size_t>;

constexpr std::size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::size_t eat_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

Context plain(State s, Element e = Element::none) {
  Context c;
  c.state = s;
  c.element = e;
  return c;
}

Step fail(std::string description, std::size_t n) { return {error_context(std::move(description)), n}; }

std::string quote_cut(std::string_view s, std::size_t runes) {
  std::size_t n = 0;
  for (std::size_t r = 0; r < runes && n < s.size(); ++r) n += std::max<std::size_t>(1, utf8::decode(s.substr(n)).size);
  return utf8::quoted(s.substr(0, n));
}

// The end of an attribute name at i, or npos for a character names cannot hold.
std::size_t eat_attr_name(std::string_view s, std::size_t i, std::string& error) {
  for (std::size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ': case '\t': case '\n': case '\f': case '\r': case '=': case '>': return j;
      case '\'': case '"': case '<':
        error = utf8::quoted(s.substr(j, 1)) + " in attribute name: " + quote_cut(s, 32);
        return npos;
      default: break;
    }
  }
  return s.size();
}

Element element_of(std::string_view name) {
  std::string n = lowered(name);
  if (n == "script") return Element::script;
  if (n == "style") return Element::style;
  if (n == "textarea") return Element::textarea;
  if (n == "title") return Element::title;
  return Element::none;
}

std::size_t eat_tag_name(std::string_view s, std::size_t i, Element& e) {
  e = Element::none;
  if (i == s.size() || !ascii_alpha(s[i])) return i;
  std::size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (ascii_alnum(x)) {
      ++j;
    } else if ((x == ':' || x == '-') && j + 1 < s.size() && ascii_alnum(s[j + 1])) {
      j += 2;
    } else {
      break;
    }
  }
  e = element_of(s.substr(i, j - i));
  return j;
}

Step t_text(Context c, std::string_view s) {
  std::size_t k = 0;
  while (true) {
    auto lt = s.find('<', k);
    if (lt == npos || lt + 1 == s.size()) return {c, s.size()};
    if (s.substr(lt).starts_with("<!--")) return {plain(State::html_cmt), lt + 4};
    std::size_t i = lt + 1;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return {c, s.size()};
      end = true;
      ++i;
    }
    Element e;
    std::size_t j = eat_tag_name(s, i, e);
    if (j != i) return {plain(State::tag, end ? Element::none : e), j};
    k = j;
  }
}

State element_content(Element e) {
  switch (e) {
    case Element::script: return State::js;
    case Element::style: return State::css;
    case Element::textarea:
    case Element::title: return State::rcdata;
    case Element::none: break;
  }
  return State::text;
}

Step t_tag(Context c, std::string_view s) {
  std::size_t i = eat_space(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') return {plain(element_content(c.element), c.element), i + 1};
  std::string error;
  std::size_t j = eat_attr_name(s, i, error);
  if (j == npos) return fail(error, s.size());
  if (i == j) return fail("expected space, attr name, or end of tag, but got " + quote_cut(s.substr(i), 1000), s.size());
  std::string name = lowered(s.substr(i, j - i));
  Attr attr = Attr::none;
  if (c.element == Element::script && name == "type") {
    attr = Attr::script_type;
  } else {
    switch (attr_type(name)) {
      case ContentType::url: attr = Attr::url; break;
      case ContentType::css: attr = Attr::style; break;
      case ContentType::js: attr = Attr::script; break;
      case ContentType::srcset: attr = Attr::srcset; break;
      default: break;
    }
  }
  Context d = plain(j == s.size() ? State::attr_name : State::after_name, c.element);
  d.attr = attr;
  return {d, j};
}

Step t_attr_name(Context c, std::string_view s) {
  std::string error;
  std::size_t i = eat_attr_name(s, 0, error);
  if (i == npos) return fail(error, s.size());
  if (i != s.size()) c.state = State::after_name;
  return {c, i};
}

Step t_after_name(Context c, std::string_view s) {
  std::size_t i = eat_space(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] != '=') {
    c.state = State::tag;
    return {c, i};
  }
  c.state = State::before_value;
  return {c, i + 1};
}

Step t_before_value(Context c, std::string_view s) {
  std::size_t i = eat_space(s, 0);
  if (i == s.size()) return {c, s.size()};
  Delim d = Delim::space_or_tag_end;
  if (s[i] == '\'') d = Delim::single_quote, ++i;
  else if (s[i] == '"') d = Delim::double_quote, ++i;
  c.state = attr_start_state(c.attr);
  c.delim = d;
  return {c, i};
}

Step t_html_cmt(Context c, std::string_view s) {
  auto i = s.find("-->");
  if (i != npos) return {Context{}, i + 3};
  return {c, s.size()};
}

// The offset of "</tag" followed by a tag-end separator, case-insensitively, or npos.
std::size_t index_tag_end(std::string_view s, std::string_view tag) {
  std::size_t from = 0;
  while (true) {
    auto i = s.find("</", from);
    if (i == npos) return npos;
    std::size_t j = i + 2;
    if (j + tag.size() < s.size() + 1 && lowered(s.substr(j, tag.size())) == tag) {
      std::size_t after = j + tag.size();
      if (after < s.size() && std::string_view("> \t\n\f/").find(s[after]) != npos) return i;
    }
    from = j;
  }
}

Step t_special_tag_end(Context c, std::string_view s) {
  if (c.element != Element::none) {
    std::string_view tag = c.element == Element::script ? "script" : c.element == Element::style ? "style"
                           : c.element == Element::textarea ? "textarea" : "title";
    auto i = index_tag_end(s, tag);
    if (i != npos) return {Context{}, i};
  }
  return {c, s.size()};
}

Step t_url(Context c, std::string_view s) {
  if (s.find_first_of("#?") != npos) c.url_part = UrlPart::query_or_frag;
  else if (s.size() != eat_space(s, 0) && c.url_part == UrlPart::none) c.url_part = UrlPart::pre_query;
  return {c, s.size()};
}

// Whether `s` (which is not empty) ends in one of JS's white space characters.
std::size_t js_space_suffix(std::string_view s) {
  static constexpr char32_t spaces[] = {'\f', '\n', '\r', '\t', '\v', ' ', 0xA0, 0x1680, 0x2000, 0x2001, 0x2002,
                                        0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                        0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};
  auto d = utf8::decode_last(s);
  if (d.rune == utf8::rune_error && d.size == 1) return 0;
  return std::find(std::begin(spaces), std::end(spaces), d.rune) != std::end(spaces) ? d.size : 0;
}

bool regexp_preceder_keyword(std::string_view w) {
  static constexpr std::string_view words[] = {"break", "case", "continue", "delete", "do", "else", "finally",
                                               "in", "instanceof", "return", "throw", "try", "typeof", "void"};
  return std::find(std::begin(words), std::end(words), w) != std::end(words);
}

// Whether a '/' after `s` starts a regular expression or is a division.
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
    case '+': case '-': {
      std::size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      return ((n - start) & 1) == 1 ? JsCtx::regexp : JsCtx::div_op;
    }
    case '.':
      return n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9' ? JsCtx::div_op : JsCtx::regexp;
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^': case '?':
    case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
      return JsCtx::regexp;
    default: {
      std::size_t j = n;
      while (j > 0 && js::is_ident_part(static_cast<unsigned char>(s[j - 1]))) --j;
      return regexp_preceder_keyword(s.substr(j)) ? JsCtx::regexp : JsCtx::div_op;
    }
  }
}

Step t_js(Context c, std::string_view s) {
  auto i = s.find_first_of("\"`'/{}<-");
  if (i == npos) {
    c.js_ctx = next_js_ctx(s, c.js_ctx);
    return {c, s.size()};
  }
  c.js_ctx = next_js_ctx(s.substr(0, i), c.js_ctx);
  switch (s[i]) {
    case '"': c.state = State::js_dq_str, c.js_ctx = JsCtx::regexp; break;
    case '\'': c.state = State::js_sq_str, c.js_ctx = JsCtx::regexp; break;
    case '`': c.state = State::js_tmpl_lit, c.js_ctx = JsCtx::regexp; break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::js_line_cmt, ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = State::js_block_cmt, ++i;
      } else if (c.js_ctx == JsCtx::regexp) {
        c.state = State::js_regexp;
      } else if (c.js_ctx == JsCtx::div_op) {
        c.js_ctx = JsCtx::regexp;
      } else {
        return fail("'/' could start a division or regexp: " + quote_cut(s.substr(i), 32), s.size());
      }
      break;
    case '{':
      // Braces matter only inside a template literal's substitution, where the
      // matching '}' returns to the literal.
      if (c.tmpl_depth > 0) ++c.braces[c.tmpl_depth - 1];
      c.js_ctx = JsCtx::regexp;
      break;
    case '}':
      if (c.tmpl_depth > 0) {
        if (c.braces[c.tmpl_depth - 1] == 0) {
          --c.tmpl_depth;
          c.state = State::js_tmpl_lit;
        } else {
          --c.braces[c.tmpl_depth - 1];
        }
      }
      c.js_ctx = JsCtx::regexp;
      break;
    case '<':
      // "<!--" and "-->" start line comments in scripts, as browsers read them.
      if (s.substr(i).starts_with("<!--")) c.state = State::js_html_open_cmt, i += 3;
      else c.js_ctx = JsCtx::regexp;
      break;
    case '-': {
      if (s.substr(i).starts_with("-->")) {
        c.state = State::js_html_close_cmt, i += 2;
        break;
      }
      // A run of dashes at once, so that "--" (an operand before it) counts as one.
      std::size_t j = i;
      while (j < s.size() && s[j] == '-' && !s.substr(j).starts_with("-->")) ++j;
      c.js_ctx = next_js_ctx(s.substr(0, j), c.js_ctx);
      return {c, j};
    }
  }
  return {c, i + 1};
}

Step t_js_tmpl_lit(Context c, std::string_view s) {
  std::size_t k = 0;
  while (true) {
    auto i = s.find_first_of("`\\$", k);
    if (i == npos) return {c, s.size()};
    if (s[i] == '\\') {
      if (++i == s.size()) return fail("unfinished escape sequence in JS string: " + utf8::quoted(s), s.size());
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

Step t_js_delimited(Context c, std::string_view s) {
  std::string_view specials = c.state == State::js_sq_str ? "\\'" : c.state == State::js_regexp ? "\\/[]" : "\\\"";
  std::size_t k = 0;
  bool in_charset = false;
  while (true) {
    auto i = s.find_first_of(specials, k);
    if (i == npos) break;
    switch (s[i]) {
      case '\\':
        if (++i == s.size()) return fail("unfinished escape sequence in JS string: " + utf8::quoted(s), s.size());
        break;
      case '[': in_charset = true; break;
      case ']': in_charset = false; break;
      default:
        if (!in_charset) {
          c.state = State::js;
          c.js_ctx = JsCtx::div_op;
          return {c, i + 1};
        }
    }
    k = i + 1;
  }
  if (in_charset) return fail("unfinished JS regexp charset: " + utf8::quoted(s), s.size());
  return {c, s.size()};
}

Step t_block_cmt(Context c, std::string_view s) {
  auto i = s.find("*/");
  if (i == npos) return {c, s.size()};
  c.state = c.state == State::js_block_cmt ? State::js : State::css;
  return {c, i + 2};
}

Step t_line_cmt(Context c, std::string_view s) {
  bool css = c.state == State::css_line_cmt;
  std::size_t i = npos;
  if (css) {
    i = s.find_first_of("\n\f\r");
  } else {
    for (std::size_t j = 0; j < s.size() && i == npos; ++j) {
      if (s[j] == '\n' || s[j] == '\r' || s.substr(j).starts_with("\xE2\x80\xA8") || s.substr(j).starts_with("\xE2\x80\xA9"))
        i = j;
    }
  }
  if (i == npos) return {c, s.size()};
  c.state = css ? State::css : State::js;
  return {c, i};
}

Step t_css(Context c, std::string_view s) {
  std::size_t k = 0;
  while (true) {
    auto i = s.find_first_of("(\"'/", k);
    if (i == npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        while (!p.empty() && is_space(p.back())) p.remove_suffix(1);
        if (css::ends_with_keyword(p, "url")) {
          std::size_t j = eat_space(s, i + 1);
          if (j != s.size() && s[j] == '"') c.state = State::css_dq_url, ++j;
          else if (j != s.size() && s[j] == '\'') c.state = State::css_sq_url, ++j;
          else c.state = State::css_url;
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
      case '"': c.state = State::css_dq_str; return {c, i + 1};
      case '\'': c.state = State::css_sq_str; return {c, i + 1};
    }
    k = i + 1;
  }
}

Step t_css_str(Context c, std::string_view s) {
  std::string_view end_and_esc = c.state == State::css_dq_str || c.state == State::css_dq_url ? "\\\""
                                 : c.state == State::css_url                                 ? "\\\t\n\f\r )"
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
      if (++i == s.size()) return fail("unfinished escape sequence in CSS string: " + utf8::quoted(s), s.size());
    } else {
      c.state = State::css;
      return {c, i + 1};
    }
    c = t_url(c, css::decode(s.substr(0, i + 1))).first;
    k = i + 1;
  }
}

}  // namespace

State attr_start_state(Attr a) noexcept {
  switch (a) {
    case Attr::script: return State::js;
    case Attr::style: return State::css;
    case Attr::url: return State::url;
    case Attr::srcset: return State::srcset;
    default: return State::attr;
  }
}

Step transition(Context c, std::string_view s) {
  switch (c.state) {
    case State::text: return t_text(c, s);
    case State::tag: return t_tag(c, s);
    case State::attr_name: return t_attr_name(c, s);
    case State::after_name: return t_after_name(c, s);
    case State::before_value: return t_before_value(c, s);
    case State::html_cmt: return t_html_cmt(c, s);
    case State::rcdata: return t_special_tag_end(c, s);
    case State::attr: return {c, s.size()};
    case State::url: case State::srcset: return t_url(c, s);
    case State::js: return t_js(c, s);
    case State::js_tmpl_lit: return t_js_tmpl_lit(c, s);
    case State::js_dq_str: case State::js_sq_str: case State::js_regexp: return t_js_delimited(c, s);
    case State::js_block_cmt: case State::css_block_cmt: return t_block_cmt(c, s);
    case State::js_line_cmt: case State::js_html_open_cmt: case State::js_html_close_cmt: case State::css_line_cmt:
      return t_line_cmt(c, s);
    case State::css: return t_css(c, s);
    case State::css_dq_str: case State::css_sq_str: case State::css_dq_url: case State::css_sq_url: case State::css_url:
      return t_css_str(c, s);
    case State::error: case State::dead: break;
  }
  return {c, s.size()};
}

std::pair<Context, std::size_t> context_after_text(Context c, std::string_view s) {
  if (c.delim == Delim::none) {
    auto [c1, i] = t_special_tag_end(c, s);
    if (i == 0) return {c1, 0};  // a special element ends here: its end tag follows
    return transition(c, s.substr(0, i));
  }
  // Inside an attribute value: find its end first, then read the decoded value.
  std::string_view ends = c.delim == Delim::double_quote ? "\"" : c.delim == Delim::single_quote ? "'" : " \t\n\f\r>";
  std::size_t i = s.find_first_of(ends);
  if (i == npos) i = s.size();
  if (c.delim == Delim::space_or_tag_end) {
    auto j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != npos)
      return {error_context(utf8::quoted(s.substr(j, 1)) + " in unquoted attr: " + utf8::quoted(s.substr(0, i))), s.size()};
  }
  if (i == s.size()) {
    std::string u = html_unescape(s);
    std::string_view rest = u;
    while (!rest.empty()) {
      auto [c1, n] = transition(c, rest);
      if (n == 0 && c1 == c) break;  // cannot happen for well-formed states; guards the loop
      c = c1;
      rest.remove_prefix(n);
    }
    return {c, s.size()};
  }
  Element element = c.element;
  // A script whose type is not JavaScript holds no script; an empty type is JavaScript.
  if (c.state == State::attr && c.element == Element::script && c.attr == Attr::script_type) {
    std::string type = html_unescape(s.substr(0, i));
    if (!is_js_type(type)) element = Element::none;
  }
  if (c.delim != Delim::space_or_tag_end) ++i;
  return {plain(State::tag, element), i};
}

}  // namespace tmpl
