// Execution plan: what a final tree fixes once for every execution of it: each
// template call's callee, each variable's slot among the variables and each action's
// trailing escapers.
#pragma once

#include <vector>

#include "lib/tmpl/node.h"

namespace tmpl {

// Notes in `root`, a template's whole body, each template call's callee in `set`
// (null when `set` has no such template, which execution reports), each variable
// operand's slot (its index
// among the variables of the template's frame, as execution will have pushed them,
// and the declaration that pushes it there), each action's count of trailing text
// functions, and the one escaper of an action that prints a field or a variable
// through it alone. Execution checks a slot against the declaration found there and
// looks the name up when they differ, and takes an action's general way when its
// operand is not where it lies in the data, so a plan can make an execution faster,
// never wrong. Call it when the tree is final (every copy plans anew), before it is
// executed.
void plan(std::vector<Node>& root, const TreeSet& set);

}  // namespace tmpl
