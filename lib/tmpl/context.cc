#include "lib/tmpl/context.h"

#include <string_view>

namespace tmpl {

namespace {

constexpr std::string_view state_names[] = {
    "stateText",           "stateTag",         "stateAttrName",
    "stateAfterName",      "stateBeforeValue", "stateHTMLCmt",
    "stateRCDATA",         "stateAttr",        "stateURL",
    "stateSrcset",         "stateJS",          "stateJSDqStr",
    "stateJSSqStr",        "stateJSTmplLit",   "stateJSRegexp",
    "stateJSBlockCmt",     "stateJSLineCmt",   "stateJSHTMLOpenCmt",
    "stateJSHTMLCloseCmt", "stateCSS",         "stateCSSDqStr",
    "stateCSSSqStr",       "stateCSSDqURL",    "stateCSSSqURL",
    "stateCSSURL",         "stateCSSBlockCmt", "stateCSSLineCmt",
    "stateError",          "stateDead",
};
constexpr std::string_view delim_names[] = {"delimNone", "delimDoubleQuote", "delimSingleQuote", "delimSpaceOrTagEnd"};
constexpr std::string_view url_part_names[] = {"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag",
                                               "urlPartUnknown"};
constexpr std::string_view js_ctx_names[] = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
constexpr std::string_view attr_names[] = {"attrNone",  "attrScript", "attrScriptType",
                                           "attrStyle", "attrURL",    "attrSrcset"};
constexpr std::string_view element_names[] = {"elementNone", "elementScript", "elementStyle", "elementTextarea",
                                              "elementTitle"};

template <class E, std::size_t N>
std::string_view name_of(const std::string_view (&names)[N], E e) {
  auto i = static_cast<std::size_t>(e);
  return i < N ? names[i] : "?";
}

std::string braces_text(const Context& c) {
  std::string s;
  for (int i = 0; i < c.tmpl_depth; ++i) s += (i ? "," : "") + std::to_string(c.braces[i]);
  return s;
}

}  // namespace

bool Context::operator==(const Context& o) const {
  if (state != o.state || delim != o.delim || url_part != o.url_part || js_ctx != o.js_ctx || attr != o.attr ||
      element != o.element || tmpl_depth != o.tmpl_depth || err.get() != o.err.get())
    return false;
  for (int i = 0; i < tmpl_depth; ++i)
    if (braces[i] != o.braces[i]) return false;
  return true;
}

// The copy of a template escaped for a context is named by that context, so each
// (template, context) pair is escaped once; text, the context of a page, keeps
// the plain name, and fields at their default values are left out, as Go names
// them, which keeps its error messages and ours alike.
std::string Context::mangle(const std::string& name) const {
  if (state == State::text) return name;
  std::string s = name + "$htmltemplate_" + std::string(name_of(state_names, state));
  if (delim != Delim::none) s += "_" + std::string(name_of(delim_names, delim));
  if (url_part != UrlPart::none) s += "_" + std::string(name_of(url_part_names, url_part));
  if (js_ctx != JsCtx::regexp) s += "_" + std::string(name_of(js_ctx_names, js_ctx));
  if (attr != Attr::none) s += "_" + std::string(name_of(attr_names, attr));
  if (element != Element::none) s += "_" + std::string(name_of(element_names, element));
  if (tmpl_depth != 0) s += "_braces" + braces_text(*this);
  return s;
}

std::string Context::to_string() const {
  std::string s = "{";
  s += name_of(state_names, state);
  s += " ";
  s += name_of(delim_names, delim);
  s += " ";
  s += name_of(url_part_names, url_part);
  s += " ";
  s += name_of(js_ctx_names, js_ctx);
  s += " ";
  s += name_of(attr_names, attr);
  s += " ";
  s += name_of(element_names, element);
  if (tmpl_depth != 0) s += " [" + braces_text(*this) + "]";
  s += " ";
  s += err ? err->description : "<nil>";
  return s + "}";
}

Context error_context(std::string description, int line) {
  Context c;
  c.state = State::error;
  auto e = std::make_shared<EscapeError>();
  e->description = std::move(description);
  e->line = line;
  c.err = std::move(e);
  return c;
}

bool is_comment(State s) noexcept {
  switch (s) {
    case State::html_cmt:
    case State::js_block_cmt:
    case State::js_line_cmt:
    case State::js_html_open_cmt:
    case State::js_html_close_cmt:
    case State::css_block_cmt:
    case State::css_line_cmt:
      return true;
    default:
      return false;
  }
}

bool is_in_tag(State s) noexcept {
  switch (s) {
    case State::tag:
    case State::attr_name:
    case State::after_name:
    case State::before_value:
    case State::attr:
      return true;
    default:
      return false;
  }
}

}  // namespace tmpl
