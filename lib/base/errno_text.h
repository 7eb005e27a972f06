// The system's text of an errno value as Go's error strings show it.
#pragma once

#include <string>

namespace base {

// strerror's text of `err` with its first letter in lower case ("no such file or
// directory", "address already in use"), except where the text opens with an acronym
// ("RFS specific error"); empty for 0. Thread-safe.
std::string errno_text(int err);

}  // namespace base
