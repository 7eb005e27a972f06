// Reader errors: the codes a MaxMind DB failure carries, and their category.
#pragma once

#include <string>
#include <system_error>

#include "lib/base/error.h"

namespace mmdb {

// What went wrong, for branches and tests; the Error's message is the text to log.
enum class Errc {
  invalid_database = 1,   // the file is not a sound MaxMind DB file
  closed_database,        // lookup on a closed handle
  nil_address,            // lookup without an address
  ipv6_in_ipv4_database,  // 128-bit address in an IPv4-only tree
  type_mismatch,          // stored value does not fit the field
  too_large,              // the writer cannot encode the tree or a value
  copy_folder,            // the folder asked to keep a database's copy cannot take it
};

const std::error_category& error_category() noexcept;

inline std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), error_category()}; }

inline base::Error make_error(Errc e, std::string message) {
  return base::Error{make_error_code(e), std::move(message)};
}

// An Error with the system's code `err` and `message`.
base::Error system_error(int err, std::string message);

}  // namespace mmdb

template <>
struct std::is_error_code_enum<mmdb::Errc> : std::true_type {};
