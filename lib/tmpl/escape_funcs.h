// Text functions: html, js, urlquery and the escapers that contextual escaping inserts.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/tmpl/node.h"
#include "lib/tmpl/value.h"

namespace tmpl {

// The text that replaces a value the filters reject.
constexpr std::string_view filter_failsafe = "ZgotmplZ";

// Whether `f` is a function of this file (its result is always text).
bool is_text_func(Func f) noexcept;

// Appends `f` applied to `args`. The built-in html, js and urlquery print their
// arguments as text/template does (nil as "<no value>"); the escapers skip nil
// arguments, so a nil value escapes to the empty text.
void apply_text_func(Func f, std::span<const Value> args, std::string& out);

// The escapers of HTML text and quoted attribute values, which apply_text_func writes
// straight into the output.
inline bool is_html_text_escaper(Func f) noexcept {
  return f == Func::esc_html || f == Func::esc_attr || f == Func::esc_rcdata;
}

// Appends `v` as a JSON value (for script contexts); false when it has no JSON form
// (NaN or an infinity), with `error` set to the encoder's message.
bool append_json(std::string& out, const Value& v, std::string& error);

}  // namespace tmpl
