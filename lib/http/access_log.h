// Access-log layer: the outer layer of every chain, writing one line per request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/log_sink.h"
#include "lib/http/context.h"
#include "lib/http/log_params.h"

namespace http {

// The errors of a request as log text: "Error #%02d: %s\n" for each, numbered from 1.
std::string error_text(const std::vector<std::string>& errors);

// A layer that notes the time, runs the rest of the chain, notes the recorded status
// and body size, and leaves a step in the reply record that, once the response is
// written, fills LogParams (the body size reached and the write's failure when it
// failed; the client address the handler saw) and writes formatter's line to `sink`
// through the thread's line buffer (base::write_lines): in one write, with no lock, or
// with others in a worker's buffer, never waiting for the log's reader. A failed write
// is ignored (the sink counts the lines lost).
Middleware access_log_layer(LogFormatter formatter, std::shared_ptr<base::LogSink> sink);

}  // namespace http
