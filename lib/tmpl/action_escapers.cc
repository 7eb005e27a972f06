#include "lib/tmpl/action_escapers.h"

#include "lib/base/go_quote.h"
#include "lib/tmpl/transition.h"

namespace tmpl {

namespace {

// A value in a URL: its scheme is checked only at the start, where it can set
// one; before '?' or '#' a value is normalised, so that it may still hold a
// path's '/' and existing %XX escapes; after it, every reserved character is
// encoded. Where branches left the part unknown, no choice is safe.
std::string url_escapers(const Context& c, const Pipe& pipe, std::vector<Func>& out) {
  switch (c.url_part) {
    case UrlPart::none:
      out.push_back(Func::esc_url_filter);
      [[fallthrough]];
    case UrlPart::pre_query:
      // A CSS string is a URL to the escaper's reading but is decoded by the
      // CSS parser, so it takes CSS escapes.
      out.push_back(c.state == State::css_dq_str || c.state == State::css_sq_str ? Func::esc_css
                                                                                 : Func::esc_url_normalizer);
      return {};
    case UrlPart::query_or_frag:
      out.push_back(Func::esc_url);
      return {};
    case UrlPart::unknown:
      break;
  }
  return "{{" + to_string(pipe) + "}} appears in an ambiguous context within a URL";
}

}  // namespace

Context nudge(Context c) {
  switch (c.state) {
    case State::tag:
      c.state = State::attr_name;
      break;
    case State::before_value:
      c.state = attr_start_state(c.attr), c.delim = Delim::space_or_tag_end, c.attr = Attr::none;
      break;
    case State::after_name:
      c.state = State::attr_name, c.attr = Attr::none;
      break;
    default:
      break;
  }
  return c;
}

// html and urlquery (text/template's own escapers) are allowed only as the last
// command of a pipeline, where the escaper can merge them with its own choice
// (earlier, the commands after them would work on escaped text); html is not
// enough in an unquoted attribute value, where a space it leaves would end the
// value and start a new attribute.
std::string predefined_escaper_misuse(const Pipe& pipe, const Context& c) {
  for (std::size_t i = 0; i < pipe.cmds.size(); ++i) {
    const Arg& head = pipe.cmds[i].args[0];
    if (head.type != ArgType::identifier || (head.func != Func::html && head.func != Func::urlquery)) continue;
    if (i + 1 < pipe.cmds.size() ||
        (c.state == State::attr && c.delim == Delim::space_or_tag_end && head.func == Func::html))
      return "predefined escaper " + base::go_quoted(head.text) + " disallowed in template";
  }
  return {};
}

std::string choose_escapers(Context& c, const Pipe& pipe, std::vector<Func>& out) {
  switch (c.state) {
    case State::url:
    case State::css_dq_str:
    case State::css_sq_str:
    case State::css_dq_url:
    case State::css_sq_url:
    case State::css_url:
      if (std::string why = url_escapers(c, pipe, out); !why.empty()) return why;
      break;
    case State::js:
      // A value becomes a JS literal, an operand: a '/' after it divides.
      out.push_back(Func::esc_js_val);
      c.js_ctx = JsCtx::div_op;
      break;
    case State::js_dq_str:
    case State::js_sq_str:
      out.push_back(Func::esc_js_str);
      break;
    case State::js_tmpl_lit:
      out.push_back(Func::esc_js_tmpl_lit);
      break;
    case State::js_regexp:
      out.push_back(Func::esc_js_regexp);
      break;
    case State::css:
      out.push_back(Func::esc_css_value);
      break;
    case State::text:
      out.push_back(Func::esc_html);
      break;
    case State::rcdata:
      out.push_back(Func::esc_rcdata);
      break;
    case State::attr:
      // The type of a script decided by a value is unknown: treat the script as JS.
      if (c.attr == Attr::script_type) c.attr = Attr::none;
      break;
    case State::attr_name:
    case State::tag:
      // A value that prints an attribute name is filtered to a harmless name.
      c.state = State::attr_name;
      out.push_back(Func::esc_html_name);
      break;
    case State::srcset:
      out.push_back(Func::esc_srcset);
      break;
    default:
      if (!is_comment(c.state)) return "unexpected state " + c.to_string();
      out.push_back(Func::esc_comment);
  }
  // Within an attribute value the HTML parser reads the text first: quotes and
  // '&' (and, unquoted, white space and '>') are escaped once more for it.
  if (c.delim == Delim::space_or_tag_end)
    out.push_back(Func::esc_nospace);
  else if (c.delim != Delim::none)
    out.push_back(Func::esc_attr);
  return {};
}

}  // namespace tmpl
