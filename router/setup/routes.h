// The route table: every answer the service gives, registered with the engine.
#pragma once

#include "internal/setting/setting.h"
#include "lib/http/engine.h"

namespace korvel::router {

// Registers the ten GET routes in their fixed order, and with -lookup the two of
// /lookup before "/:header". Once, before serving starts; what the handlers need of
// `settings` (the page's name) is taken now, not read per request.
void Setup(http::Engine& engine, const setting::settings& settings);

}  // namespace korvel::router
