// Engine mode: debug, release or test, chosen by the KORVEL_MODE environment variable.
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace http {

enum class Mode { debug, release, test };

// The mode named by `value`: "debug", "release" or "test"; the empty text selects debug.
// Any other value is an invalid_argument error naming the value and the accepted ones.
base::Result<Mode> parse_mode(std::string_view value);

// parse_mode() of KORVEL_MODE, unset counting as empty. Debug is the engine's own
// default, which the program turns into release when the variable is unset or empty.
base::Result<Mode> mode_from_environment();

// "debug", "release" or "test".
std::string_view mode_name(Mode mode);

}  // namespace http
