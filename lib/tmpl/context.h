// Context: where in an HTML document the escaper stands (state, quoting, element, ...).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace tmpl {

enum class State : std::uint8_t {
  text,
  tag,
  attr_name,
  after_name,
  before_value,
  html_cmt,
  rcdata,
  attr,
  url,
  srcset,
  js,
  js_dq_str,
  js_sq_str,
  js_tmpl_lit,
  js_regexp,
  js_block_cmt,
  js_line_cmt,
  js_html_open_cmt,
  js_html_close_cmt,
  css,
  css_dq_str,
  css_sq_str,
  css_dq_url,
  css_sq_url,
  css_url,
  css_block_cmt,
  css_line_cmt,
  error,
  dead,
};
enum class Delim : std::uint8_t { none, double_quote, single_quote, space_or_tag_end };
enum class UrlPart : std::uint8_t { none, pre_query, query_or_frag, unknown };
enum class JsCtx : std::uint8_t { regexp, div_op, unknown };
enum class Attr : std::uint8_t { none, script, script_type, style, url, srcset };
enum class Element : std::uint8_t { none, script, style, textarea, title };

// An escaping failure: the cause, and where it was found when that is known.
struct EscapeError {
  std::string description;
  int line = 0;         // 0: unknown
  std::size_t pos = 0;  // byte offset of the node, when has_pos
  bool has_pos = false;
  const void* tree = nullptr;  // the Tree whose source `pos` is in
};

// Template literals may nest "${" this deep inside one another.
constexpr int max_template_literal_depth = 8;

struct Context {
  State state = State::text;
  Delim delim = Delim::none;
  UrlPart url_part = UrlPart::none;
  JsCtx js_ctx = JsCtx::regexp;
  Attr attr = Attr::none;
  Element element = Element::none;
  // Open "${" substitutions of template literals, each with its count of open braces.
  std::uint8_t tmpl_depth = 0;
  std::array<std::uint16_t, max_template_literal_depth> braces{};
  std::shared_ptr<const EscapeError> err;  // set in State::error
  const void* node = nullptr;              // the break or continue a context was saved at

  bool operator==(const Context& o) const;
  // The name of a template's copy escaped for a start in this context: the name itself
  // in text, otherwise the name with the context appended.
  std::string mangle(const std::string& name) const;
  // Go's %v form: {stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}.
  std::string to_string() const;
};

// A context in State::error carrying `description`.
Context error_context(std::string description, int line = 0);

bool is_comment(State s) noexcept;
bool is_in_tag(State s) noexcept;

}  // namespace tmpl
