// Script, style and URL transitions: how text inside JavaScript, CSS and URLs moves the context.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "lib/tmpl/context.h"

namespace tmpl::script {

using Step = std::pair<Context, std::size_t>;

// Each consumes a prefix of `s` in its state, as transition() does.
Step t_js(Context c, std::string_view s);
Step t_js_tmpl_lit(Context c, std::string_view s);
Step t_js_delimited(Context c, std::string_view s);
Step t_block_cmt(Context c, std::string_view s);
Step t_line_cmt(Context c, std::string_view s);
Step t_css(Context c, std::string_view s);
Step t_css_str(Context c, std::string_view s);
// URLs (also inside CSS): notes whether the query or fragment has begun.
Step t_url(Context c, std::string_view s);

// A context in State::error with `description`, consuming all `n` bytes.
inline Step fail(std::string description, std::size_t n) { return {error_context(std::move(description)), n}; }

// Go's %.Nq: the first `runes` runes of `s`, quoted.
std::string quote_cut(std::string_view s, std::size_t runes);

}  // namespace tmpl::script
