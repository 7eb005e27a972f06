// Engine mode: debug, release or test, chosen by an environment variable the program names.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "lib/http/product_texts.h"

namespace http {

enum class Mode { debug, release, test };

// The mode named by `value`: "debug", "release" or "test"; the empty text selects debug.
// Any other value is an invalid_argument error naming texts.name, the value and the
// accepted ones.
base::Result<Mode> parse_mode(std::string_view value, const ProductTexts& texts);

// parse_mode() of the variable texts.mode_variable, unset counting as empty. Debug is
// the engine's own default, which the program turns into release when the variable is
// unset or empty.
base::Result<Mode> mode_from_environment(const ProductTexts& texts);

// "debug", "release" or "test".
std::string_view mode_name(Mode mode);

}  // namespace http
