// Error codes of the template engine, in their own error category.
#pragma once

#include <string>
#include <system_error>

#include "lib/base/error.h"

namespace tmpl {

enum class Errc {
  parse = 1,  // the text is not a valid template
  escape,     // the template cannot be escaped for its HTML contexts
  exec,       // execution failed part-way
  undefined,  // no template of the requested name
};

const std::error_category& category() noexcept;

inline std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), category()}; }

inline base::Error make_error(Errc code, std::string message) {
  return base::Error{make_error_code(code), std::move(message)};
}

}  // namespace tmpl

template <>
struct std::is_error_code_enum<tmpl::Errc> : std::true_type {};
