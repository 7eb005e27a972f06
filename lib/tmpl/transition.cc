#include "lib/tmpl/transition.h"

#include <algorithm>

#include "lib/base/ascii.h"
#include "lib/base/go_quote.h"
#include "lib/tmpl/attr.h"
#include "lib/tmpl/transition_script.h"

namespace tmpl {

namespace {

using script::Step;

constexpr std::size_t npos = std::string_view::npos;

bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = base::ascii_lower(c);
  return out;
}

std::size_t eat_space(std::string_view s, std::size_t i) {
  while (i < s.size() && base::is_ascii_whitespace(s[i])) ++i;
  return i;
}

Context plain(State s, Element e = Element::none) {
  Context c;
  c.state = s;
  c.element = e;
  return c;
}

using script::fail;
using script::quote_cut;

// The end of an attribute name at i, or npos for a character names cannot hold.
// A quote or '<' in a name is a parse error in the HTML tokenizer
// (unexpected-character-in-attribute-name) and almost always a missing '=' or
// quote in the template: the escaper refuses to guess where the value starts.
std::size_t eat_attr_name(std::string_view s, std::size_t i, std::string& error) {
  for (std::size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '=':
      case '>':
        return j;
      case '\'':
      case '"':
      case '<':
        error = base::go_quoted(s.substr(j, 1)) + " in attribute name: " + quote_cut(s, 32);
        return npos;
      default:
        break;
    }
  }
  return s.size();
}

// The elements whose content the HTML tokenizer does not read as markup: script
// and style are raw text (script data, RAWTEXT), textarea and title are RCDATA
// (character references decoded, no tags) until their end tag.
Element element_of(std::string_view name) {
  std::string n = lowered(name);
  if (n == "script") return Element::script;
  if (n == "style") return Element::style;
  if (n == "textarea") return Element::textarea;
  if (n == "title") return Element::title;
  return Element::none;
}

// A tag name starts with an ASCII letter (HTML tag open state: "<" followed by
// anything else is text) and may hold ':' and '-' between letters and digits, for
// "svg:rect" and custom elements such as "my-widget".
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

// An end tag is read as a tag so that its attributes are checked like any
// other, but it opens no special element.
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
    case Element::script:
      return State::js;
    case Element::style:
      return State::css;
    case Element::textarea:
    case Element::title:
      return State::rcdata;
    case Element::none:
      break;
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
  if (i == j)
    return fail("expected space, attr name, or end of tag, but got " + quote_cut(s.substr(i), 1000), s.size());
  // HTML attribute names are ASCII case-insensitive; the name alone decides how
  // its value is parsed (a URL, CSS, JS), whatever the element.
  std::string name = lowered(s.substr(i, j - i));
  Attr attr = Attr::none;
  // <script type=...> decides whether the element's content is script at all.
  if (c.element == Element::script && name == "type") {
    attr = Attr::script_type;
  } else {
    switch (attr_type(name)) {
      case ContentType::url:
        attr = Attr::url;
        break;
      case ContentType::css:
        attr = Attr::style;
        break;
      case ContentType::js:
        attr = Attr::script;
        break;
      case ContentType::srcset:
        attr = Attr::srcset;
        break;
      default:
        break;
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
    // A valueless attribute ("<input disabled>"): the next name or '>' follows.
    c.state = State::tag;
    return {c, i};
  }
  c.state = State::before_value;
  return {c, i + 1};
}

Step t_before_value(Context c, std::string_view s) {
  std::size_t i = eat_space(s, 0);
  if (i == s.size()) return {c, s.size()};
  // An unquoted value ends at white space or '>' (HTML attribute value
  // (unquoted) state).
  Delim d = Delim::space_or_tag_end;
  if (s[i] == '\'')
    d = Delim::single_quote, ++i;
  else if (s[i] == '"')
    d = Delim::double_quote, ++i;
  c.state = attr_start_state(c.attr);
  c.delim = d;
  return {c, i};
}

// The content of an HTML comment is never rendered: an action there prints
// nothing (esc_comment), and the comment ends at the first "-->".
Step t_html_cmt(Context c, std::string_view s) {
  auto i = s.find("-->");
  if (i != npos) return {Context{}, i + 3};
  return {c, s.size()};
}

// The offset of "</tag" followed by a tag-end separator, case-insensitively, or npos.
// Raw text and RCDATA end only at an appropriate end tag: "</" and the element's
// own name followed by white space, '/' or '>' (HTML tokenizer, RCDATA end tag
// name state), so "</scripts" and "</style" inside a script do not end it.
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

// Within a raw-text or RCDATA element: only its end tag matters; the text before
// it is read by the element's own state (JS, CSS, RCDATA).
Step t_special_tag_end(Context c, std::string_view s) {
  if (c.element != Element::none) {
    std::string_view tag = c.element == Element::script     ? "script"
                           : c.element == Element::style    ? "style"
                           : c.element == Element::textarea ? "textarea"
                                                            : "title";
    auto i = index_tag_end(s, tag);
    if (i != npos) return {Context{}, i};
  }
  return {c, s.size()};
}

}  // namespace

State attr_start_state(Attr a) noexcept {
  switch (a) {
    case Attr::script:
      return State::js;
    case Attr::style:
      return State::css;
    case Attr::url:
      return State::url;
    case Attr::srcset:
      return State::srcset;
    default:
      return State::attr;
  }
}

Step transition(Context c, std::string_view s) {
  switch (c.state) {
    case State::text:
      return t_text(c, s);
    case State::tag:
      return t_tag(c, s);
    case State::attr_name:
      return t_attr_name(c, s);
    case State::after_name:
      return t_after_name(c, s);
    case State::before_value:
      return t_before_value(c, s);
    case State::html_cmt:
      return t_html_cmt(c, s);
    case State::rcdata:
      return t_special_tag_end(c, s);
    case State::attr:
      // An attribute of no known type is plain text to the browser.
      return {c, s.size()};
    case State::url:
    case State::srcset:
      return script::t_url(c, s);
    case State::js:
      return script::t_js(c, s);
    case State::js_tmpl_lit:
      return script::t_js_tmpl_lit(c, s);
    case State::js_dq_str:
    case State::js_sq_str:
    case State::js_regexp:
      return script::t_js_delimited(c, s);
    case State::js_block_cmt:
    case State::css_block_cmt:
      return script::t_block_cmt(c, s);
    case State::js_line_cmt:
    case State::js_html_open_cmt:
    case State::js_html_close_cmt:
    case State::css_line_cmt:
      return script::t_line_cmt(c, s);
    case State::css:
      return script::t_css(c, s);
    case State::css_dq_str:
    case State::css_sq_str:
    case State::css_dq_url:
    case State::css_sq_url:
    case State::css_url:
      return script::t_css_str(c, s);
    case State::error:
    case State::dead:
      break;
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
  // The browser finds the end in the raw bytes and decodes character references
  // before the value reaches the JS, CSS or URL parser, so "&quot;" does not end
  // a double-quoted value but is a '"' to the script inside it.
  std::string_view ends = c.delim == Delim::double_quote ? "\"" : c.delim == Delim::single_quote ? "'" : " \t\n\f\r>";
  std::size_t i = s.find_first_of(ends);
  if (i == npos) i = s.size();
  if (c.delim == Delim::space_or_tag_end) {
    // Parse errors in an unquoted value (HTML tokenizer,
    // unexpected-character-in-unquoted-attribute-value), and '`', which old
    // Internet Explorer took as a quote.
    auto j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != npos)
      return {error_context(base::go_quoted(s.substr(j, 1)) + " in unquoted attr: " + base::go_quoted(s.substr(0, i))),
              s.size()};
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
  // A script whose type is not JavaScript holds no script (a data block such as
  // "text/template" is raw text the browser never runs); an empty type is
  // JavaScript.
  if (c.state == State::attr && c.element == Element::script && c.attr == Attr::script_type) {
    std::string type = html_unescape(s.substr(0, i));
    if (!is_js_type(type)) element = Element::none;
  }
  if (c.delim != Delim::space_or_tag_end) ++i;
  return {plain(State::tag, element), i};
}

}  // namespace tmpl
