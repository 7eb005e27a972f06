// Context transitions: how a run of template text moves the escaper's HTML context.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "lib/tmpl/context.h"

namespace tmpl {

// The context after a prefix of `s` and the length of that prefix, starting in `c`.
// Repeated calls consume all of `s`; each call consumes at least one byte or changes
// the state. Errors come back as a context in State::error.
std::pair<Context, std::size_t> context_after_text(Context c, std::string_view s);

// One transition of state `c.state` over a prefix of `s` (no attribute-delimiter
// handling).
std::pair<Context, std::size_t> transition(Context c, std::string_view s);

// The start state of a value of the attribute kind `a`.
State attr_start_state(Attr a) noexcept;

// `s` with its character references (&amp;, &#34;, &#x27;, ...) decoded, for reading
// attribute values as the browser will.
std::string html_unescape(std::string_view s);

// Whether a script element's type attribute names JavaScript (or JSON); an empty
// type does, as browsers run such a script.
bool is_js_type(std::string_view mime) noexcept;

}  // namespace tmpl
