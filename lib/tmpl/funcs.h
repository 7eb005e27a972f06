// Built-in functions: the value-level functions of the template language.
#pragma once

#include <span>
#include <string>

#include "lib/tmpl/node.h"
#include "lib/tmpl/value.h"

namespace tmpl {

// The argument count a function accepts: `min` fixed arguments, more if `variadic`.
struct Arity {
  int min;
  bool variadic;
};
Arity arity(Func f) noexcept;

// Go's truth: false, 0, nil and empty texts, lists and maps are false.
bool truth(const Value& v) noexcept;

// Calls `f` (any function but and, or and the text functions of escape_funcs.h).
// Sub-values of borrowed arguments are returned borrowed, those of owned arguments
// copied. On failure returns false with `error` set to the cause
// ("index out of range: 5").
bool call_builtin(Func f, std::span<const Value> args, Value& result, std::string& error);

}  // namespace tmpl
