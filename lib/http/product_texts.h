// ProductTexts: the names a program built on the engine puts into its mode messages and
// debug lines, so the library carries none of its own.
#pragma once

#include <string>

namespace http {

struct ProductTexts {
  // Starts the unknown-mode error: "<name> mode unknown: <value> (available mode: ...)".
  std::string name;
  // The environment variable that selects the mode; debug mode's warning names it too.
  std::string mode_variable;
  // Starts every debug line, separator included.
  std::string debug_tag;
};

}  // namespace http
