// Lower-casing of a path parameter before it is compared with ASCII table keys.
#pragma once

#include <string>
#include <string_view>

namespace korvel::router {

// A to Z become a to z; of the non-ASCII letters only those whose lower-case form is
// an ASCII letter change (U+0130 to "i", U+212A KELVIN SIGN to "k"), since no other
// lower-case form can equal an ASCII key. Every other byte is kept.
std::string lower_case(std::string_view text);

}  // namespace korvel::router
