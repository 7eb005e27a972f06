// Action escapers: the escaping functions an action needs in the context it prints in.
#pragma once

#include <string>
#include <vector>

#include "lib/tmpl/context.h"
#include "lib/tmpl/node.h"

namespace tmpl {

// The context a value printed at `c` lands in: between a tag's attributes it
// starts an attribute name, right after "name=" an unquoted value.
Context nudge(Context c);

// Why the predefined escapers html and urlquery may not stand where `pipe`
// uses them in context `c`, or an empty string when they may.
std::string predefined_escaper_misuse(const Pipe& pipe, const Context& c);

// Appends to `out`, in order, the escapers an action printing `pipe` needs in
// context `c` (not an error context), and moves `c` to the context after the
// value. Returns why no escaper is safe there, or an empty string.
std::string choose_escapers(Context& c, const Pipe& pipe, std::vector<Func>& out);

}  // namespace tmpl
