// Formatting of values as Go's fmt package prints them (Sprint, Sprintln, Sprintf).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/tmpl/value.h"

namespace tmpl {

// Appends `f` as strconv.AppendFloat(f, verb, prec, 64) does: verb is one of e E f g G,
// prec < 0 asks for the fewest digits that read back as `f` (the g form then switches
// to exponent form when the exponent is below -4 or at least 6).
void append_float(std::string& out, double f, char verb, int prec);

// Appends `v` in fmt's %v form: nil as "<nil>", lists as "[a b]", maps as
// "map[k:v]", structs as "{a b}".
void append_print(std::string& out, const Value& v);

// fmt.Sprint: operands side by side, with a space between two that are not texts.
void append_sprint(std::string& out, std::span<const Value> args);

// fmt.Sprintln: operands separated by spaces, then a newline.
void append_sprintln(std::string& out, std::span<const Value> args);

// fmt.Sprintf for the verbs v s d q x X o b c U e E f F g G t T and %%, with flags,
// widths and precisions; misuse is written into the output as fmt does ("%!d(string=x)").
void append_sprintf(std::string& out, std::string_view format, std::span<const Value> args);

// The Go type name that fmt and error messages use for `v` ("string", "int", ...).
std::string type_name(const Value& v);

}  // namespace tmpl
