#include "lib/http/added_fields.h"

#include <array>

#include "lib/base/go_quote.h"
#include "lib/http/header_map.h"

namespace http {
namespace {

// Written by the server or the engine, or hop-by-hop (RFC 9110, 7.6.1): a second copy
// would make the message ambiguous, and HTTP/2 refuses the connection-specific ones.
constexpr std::array<std::string_view, 9> reserved{"Content-Length", "Content-Type",      "Date",
                                                   "Connection",     "Transfer-Encoding", "Keep-Alive",
                                                   "Upgrade",        "Trailer",           "Te"};

bool blank(char c) { return c == ' ' || c == '\t'; }

base::Error fault(std::string_view line, std::string_view why) {
  return base::make_error(std::errc::invalid_argument, base::go_quoted(line) + ": " + std::string(why));
}

}  // namespace

base::Result<AddedField> parse_added_field(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return fault(line, "not a field such as \"Cache-Control: no-store\"");
  const std::string_view name = line.substr(0, colon);
  if (!is_token(name)) return fault(line, "the name is not a field name (letters, digits and !#$%&'*+-.^_`|~)");
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return fault(line, "the value holds a control byte");
  const std::string canonical = canonical_header_key(name);
  for (std::string_view r : reserved)
    if (canonical == r) return fault(line, "the server writes " + std::string(name) + " itself");
  return AddedField{std::string(name), std::string(value)};
}

}  // namespace http
