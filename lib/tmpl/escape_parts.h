// Escaper parts: the text and pipeline rewrites that the escaper applies to a tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/tmpl/context.h"
#include "lib/tmpl/node.h"

namespace tmpl {

// Follows `c` through the template text `s`. When the text must change (comments
// removed, a '<' that starts no tag written as "&lt;") `edited` receives the new text
// and `changed` is set. On an error `error_offset` is where the text stopped making sense.
Context escape_text(Context c, std::string_view s, std::string& edited, bool& changed, std::size_t& error_offset);

// Appends the escapers `escapers` to the pipeline, merging them with a final html or
// urlquery the author wrote where those give the same protection, and leaving out
// ones made redundant by the escaper before them.
void ensure_pipeline_contains(Pipe& pipe, std::vector<Func> escapers);

}  // namespace tmpl
