// Printf directives: reading the flags, argument index, width and precision of one fmt directive.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "lib/tmpl/value.h"

namespace tmpl {

// One directive, "%[flags][[n]][width][.[[n]]prec][[n]]verb", as fmt reads it.
struct Directive {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  // %+v and %#v: for the v verb fmt turns + into field names and # into Go syntax.
  bool plus_v = false, sharp_v = false;
  bool has_width = false, has_prec = false;
  int width = 0, prec = 0;
  char verb = 'v';
};

// Where a scan of the arguments stands: the next one to use, and whether an
// explicit index "[n]" appeared anywhere in the format.
struct ArgCursor {
  std::size_t next = 0;
  bool reordered = false;
};

// Reads the flags, indexes, width and precision of the directive whose '%' is
// just before format[i], leaving i at its verb (or at the end when it has none).
// A '*' width or precision takes the next argument; one that is not a small
// integer appends fmt's "%!(BADWIDTH)" or "%!(BADPREC)" to `out`. Returns false
// when an index is not one of the arguments (fmt's BADINDEX).
bool parse_directive(std::string_view format, std::size_t& i, std::span<const Value> args, ArgCursor& cur, Directive& f,
                     std::string& out);

}  // namespace tmpl
