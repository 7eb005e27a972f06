// The route table: every answer the service gives, registered with the engine.
#pragma once

#include "internal/setting/setting.h"
#include "lib/http/engine.h"
#include "service/geo.h"

namespace korvel::router {

// Registers the ten GET routes in their fixed order, and with -lookup the two of
// /lookup before "/:header". Once, before serving starts; what the handlers need of
// `settings` (the page's name) is taken now, not read per request, and those that
// look up read `lookups`, which outlives the engine's serving.
void Setup(http::Engine& engine, const setting::settings& settings, const service::Lookups& lookups);

}  // namespace korvel::router
