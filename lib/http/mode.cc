#include "lib/http/mode.h"

#include <cstdlib>
#include <string>

namespace http {

base::Result<Mode> parse_mode(std::string_view value, const ProductTexts& texts) {
  if (value.empty() || value == "debug") return Mode::debug;
  if (value == "release") return Mode::release;
  if (value == "test") return Mode::test;
  return base::make_error(std::errc::invalid_argument, texts.name + " mode unknown: " + std::string(value) +
                                                           " (available mode: debug release test)");
}

base::Result<Mode> mode_from_environment(const ProductTexts& texts) {
  const char* value = std::getenv(texts.mode_variable.c_str());
  return parse_mode(value ? value : "", texts);
}

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::debug:
      return "debug";
    case Mode::release:
      return "release";
    case Mode::test:
      return "test";
  }
  return "debug";
}

}  // namespace http
