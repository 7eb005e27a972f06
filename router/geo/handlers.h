// Handlers of "/geo", "/geo/:field", "/asn" and "/asn/:field".
#pragma once

#include "lib/http/engine.h"
#include "service/geo.h"

namespace korvel::router {

// The location listing, or the one field named by the "field" parameter (any letter
// case); 404 "Not Found" for an unknown field. The lookup is made in every case.
void getGeoAsString(http::Context& c, const service::Lookups& lookups);
// The same for the network table and the ASN database.
void getASNAsString(http::Context& c, const service::Lookups& lookups);

}  // namespace korvel::router
