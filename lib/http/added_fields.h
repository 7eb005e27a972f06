// Added fields: response header fields the operator adds to every answer of the engine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace http {

struct AddedField {
  std::string name;   // as written
  std::string value;  // without the blanks around it
};

// Parses "Name: value": the name an RFC 9110 token, then ":", then the value with
// the blanks and tabs around it dropped. Fails (invalid_argument) with a message that
// names the fault: no ":", a name that is no token, a control byte in the value (a
// tab inside it is allowed, RFC 9110, 5.5), or a field the server writes itself or
// that frames the message (Content-Length, Content-Type, Date, Connection,
// Transfer-Encoding, Keep-Alive, Upgrade, Trailer, TE), which two copies would make
// ambiguous.
base::Result<AddedField> parse_added_field(std::string_view line);

using AddedFields = std::vector<AddedField>;

}  // namespace http
