// The route table: every answer the service gives, registered with the engine.
#pragma once

#include "lib/http/engine.h"

namespace korvel::router {

// Registers the ten GET routes in their fixed order, and with -lookup the two of
// /lookup before "/:header". Once, before serving starts.
void Setup(http::Engine& engine);

}  // namespace korvel::router
