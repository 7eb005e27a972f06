#include "router/setup/routes.h"

#include "router/generic/handlers.h"
#include "router/generic/lookup.h"
#include "router/geo/handlers.h"
#include "router/headers/handlers.h"

namespace korvel::router {

void Setup(http::Engine& engine, const setting::settings& settings) {
  engine.get(
      "/", [page = pageName(settings.TemplatePath)](http::Context& c) { getRoot(c, page); },
      "korvel/router/generic.getRoot");
  engine.get("/client-port", getClientPortAsString, "korvel/router/generic.getClientPortAsString");
  engine.get("/geo", getGeoAsString, "korvel/router/geo.getGeoAsString");
  engine.get("/geo/:field", getGeoAsString, "korvel/router/geo.getGeoAsString");
  engine.get("/asn", getASNAsString, "korvel/router/geo.getASNAsString");
  engine.get("/asn/:field", getASNAsString, "korvel/router/geo.getASNAsString");
  engine.get("/headers", getHeadersAsSortedString, "korvel/router/headers.getHeadersAsSortedString");
  engine.get("/all", getAllAsString, "korvel/router/generic.getAllAsString");
  engine.get("/json", getJSON, "korvel/router/generic.getJSON");
  if (settings.Lookup) {
    engine.get("/lookup", getLookupWithoutAddress, "korvel/router/generic.getLookupWithoutAddress");
    engine.get("/lookup/:address", getLookupAsJSON, "korvel/router/generic.getLookupAsJSON");
  }
  engine.get("/:header", getHeaderAsString, "korvel/router/headers.getHeaderAsString");
}

}  // namespace korvel::router
