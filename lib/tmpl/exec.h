// Executor: runs a parse tree against a data value and appends the output.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/tmpl/node.h"
#include "lib/tmpl/value.h"

namespace tmpl {

// Template calls and control structures may nest this deep during execution; a
// template that calls itself without end fails here instead of exhausting the stack.
constexpr int max_exec_depth = 1000;

// Executes `tree` with `data` as dot and $, appending to `out`; template calls follow
// the callee pointers resolved in the tree. `html` selects html/template's printing of
// nil (empty) over text/template's ("<no value>"). On failure `out` keeps what was
// written and the error reads
// "template: <name>:<line>:<col>: executing \"<tree>\" at <<node>>: <cause>".
// Reads only its arguments, so concurrent calls on one tree are safe.
base::Result<void> execute(const Tree& tree, const Value& data, bool html, std::string& out);

}  // namespace tmpl
