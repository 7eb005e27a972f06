// Access-log layer: the outer layer of every chain, writing one line per request.
#pragma once

#include <string>
#include <vector>

#include "lib/http/context.h"
#include "lib/http/log_params.h"

namespace http {

// The errors of a request as log text: "Error #%02d: %s\n" for each, numbered from 1.
std::string error_text(const std::vector<std::string>& errors);

// A layer that notes the time and the path with its query, runs the rest of the
// chain, then fills LogParams and writes formatter's line to `fd` in one write, with
// no lock. A failed write is ignored.
Middleware access_log_layer(LogFormatter formatter, int fd);

}  // namespace http
