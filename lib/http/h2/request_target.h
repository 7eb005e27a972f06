// Request target: an origin-form target split into its decoded path and raw query.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Splits `target` at its first "?" into the path, percent-decoded into `path`
// ("%2F" gives "/", "+" stays "+"), and the still-encoded query, without "?",
// into `raw_query`. False, with the outputs unspecified, when a "%" is not
// followed by two hexadecimal digits.
bool split_target(std::string_view target, std::string& path, std::string& raw_query);

}  // namespace http
