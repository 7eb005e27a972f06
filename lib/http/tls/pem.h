// PEM block: one typed, base64-armoured section of a PEM text (RFC 7468).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

struct PemBlock {
  std::string type;   // the text between "-----BEGIN " and "-----", e.g. "CERTIFICATE"
  std::string bytes;  // the decoded body
};

// Finds the next well-formed block in `input` and moves `input` past it. Text
// around blocks is skipped, and so is a block that is malformed (no matching END
// line, bad base64); headers such as "Proc-Type:" are read and dropped. Returns
// nullopt, leaving `input` unchanged, when no further block is found.
std::optional<PemBlock> next_pem_block(std::string_view& input);

}  // namespace http
