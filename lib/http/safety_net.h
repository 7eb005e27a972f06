// Safety net: the chain layer that turns a failure escaping the handler into a 500 and a report.
#pragma once

#include <cstddef>

#include "lib/http/context.h"
#include "lib/http/mode.h"

namespace http {

// A layer that runs the rest of the chain and catches whatever escapes it. A system
// error (std::system_error or boost::system::system_error) whose text shows a broken
// connection is added to the request's errors and reported with the request dump;
// nothing more is sent. Any other failure records status 500, sends the head with no
// body unless it was sent already, and is reported with the stack listing of where it
// was thrown (and, in debug mode, the request dump). Each report is one write to
// `fd`, serialised by the layer's own lock; the lock is taken only on failures. At
// most `per_second` reports are written in a second (counted from the first of it);
// for the others one summary line (left_out_report) follows once that second is over.
inline constexpr std::size_t reports_per_second = 10;
Middleware safety_net_layer(Mode mode, int fd, std::size_t per_second = reports_per_second);

}  // namespace http
