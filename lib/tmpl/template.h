// Template: a parsed set of named templates in the Go template language, with
// contextual HTML escaping.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/tmpl/errors.h"
#include "lib/tmpl/value.h"

namespace tmpl {

class Template;
base::Result<Template> parse_files(const std::vector<std::string>& paths);

// A set of templates: the one the set is named after and every template its text
// defines. In html mode each template is escaped once, at its first execution or
// prepare(), and that result serves every later execution. Copies share the parsed
// set; a Template may be executed from many threads at once.
class Template {
 public:
  enum class Mode {
    html,  // html/template: every printed value is escaped for its HTML context
    text,  // text/template: values are printed as they are
  };

  // Parses `text` into a new set named `name`. Fails (Errc::parse) with
  // "template: <name>:<line>: <cause>".
  static base::Result<Template> parse(std::string name, std::string_view text, Mode mode = Mode::html);

  // Parses `text` as template `name` into a copy of this set; the new text's
  // definitions replace those of the same name (but an empty one replaces nothing).
  base::Result<Template> add(std::string name, std::string_view text) const;

  // Executes template `name` with `data`, appending to `out`. Fails with
  // Errc::undefined when the set has no such template ("html/template: \"x\" is
  // undefined"), with Errc::escape before writing anything when the template cannot be
  // escaped, and with Errc::exec on an execution error, `out` then keeping what was
  // written before it. `data` must outlive the call.
  base::Result<void> execute(std::string_view name, const Value& data, std::string& out) const;

  // Escapes template `name` now (if not done yet), so that a template which cannot
  // be escaped is found before any execution; fails as execute() would before writing.
  base::Result<void> prepare(std::string_view name) const;

  // The name of the set.
  const std::string& name() const noexcept;
  // The names of the templates in the set, in byte order.
  std::vector<std::string> names() const;

  struct Impl;

 private:
  friend base::Result<Template> parse_files(const std::vector<std::string>& paths);
  explicit Template(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Parses each file of `paths` into one html-mode set named after the first file's base
// name; each file becomes the template named by its base name. Fails with the
// reading error ("open <path>: <reason>") or the parse error of the first file that
// has one.
base::Result<Template> parse_files(const std::vector<std::string>& paths);

}  // namespace tmpl
