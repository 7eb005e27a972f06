#include "router/geo/lower_case.h"

namespace korvel::router {

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, 2) == "\xC4\xB0") {
      out += 'i', ++i;
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k', i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace korvel::router
