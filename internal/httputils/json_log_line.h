// The access-log line as one JSON object (-access-log-format json).
#pragma once

#include <string>

#include "lib/http/log_params.h"

namespace korvel::httputils {

// The JSON line of GetJSONLogFormatter, its addresses shortened with `anonymize`.
std::string jsonLine(const http::LogParams& params, bool anonymize);

}  // namespace korvel::httputils
