// Handlers of "/lookup/:address" and "/lookup": the location and network of any address.
#pragma once

#include "lib/http/engine.h"
#include "service/geo.h"

namespace korvel::router {

// The address's location and network as compact JSON, or "reserved" and the kind of
// block for a private, loopback, link-local or documentation address; 400 with a JSON
// error for a text that is not an IP address.
void getLookupAsJSON(http::Context& c, const service::Lookups& lookups);
// 400 with a JSON error: the address is missing.
void getLookupWithoutAddress(http::Context& c);

}  // namespace korvel::router
