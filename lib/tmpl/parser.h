// Parser: template text to parse trees, added to a set of named templates.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/tmpl/node.h"

namespace tmpl {

// Control structures and parenthesised pipelines may nest this deep; deeper text is a
// parse error, which keeps every recursive pass over a tree within a safe stack depth.
constexpr int max_parse_depth = 100;

// Parses `text` as the template `name` and adds it and every template it defines
// ("define", "block") to `set`. An empty template (white space only) does not replace
// one of the same name; two non-empty definitions of one name in a single text are an
// error. On failure `set` is unchanged and the error reads
// "template: <name>:<line>: <cause>".
base::Result<void> parse_into(TreeSet& set, const std::string& name, std::string_view text);

}  // namespace tmpl
