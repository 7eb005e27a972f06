// Escaper: follows the HTML context through a template and adds the matching escapers.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/tmpl/node.h"

namespace tmpl {

// A template escaped for execution: copies of it and of every template it calls, one
// per context a call starts in (named "name$htmltemplate_<context>"), with escapers
// appended to each printing action, comments removed from the text and template calls
// resolved to the copies.
struct EscapedTemplate {
  std::map<std::string, std::unique_ptr<Tree>, std::less<>> trees;
  const Tree* root = nullptr;
};

// Templates may call one another this deep while being escaped.
constexpr int max_escape_depth = 100;

// Escapes the template `name` of `set`, which starts and must end in HTML text.
// Fails (Errc::escape) when an action stands in an ambiguous context, branches end in
// different contexts, the markup around an action cannot be read, or a called template
// does not exist; the message reads "html/template:<name>:<line>...: <cause>".
base::Result<std::shared_ptr<const EscapedTemplate>> escape_template(const TreeSet& set, const std::string& name);

}  // namespace tmpl
