#include "router/setup/routes.h"

#include "router/generic/handlers.h"
#include "router/generic/lookup.h"
#include "router/geo/handlers.h"
#include "router/headers/handlers.h"

namespace korvel::router {
namespace {

// `handler`, which looks up, with the lookups it reads bound; a direct call.
template <void (*handler)(http::Context&, const service::Lookups&)>
http::HandlerFunc looking(const service::Lookups& lookups) {
  return [&lookups](http::Context& c) { handler(c, lookups); };
}

}  // namespace

void Setup(http::Engine& engine, const setting::settings& settings, const service::Lookups& lookups) {
  engine.get(
      "/", [page = pageName(settings.TemplatePath), &lookups](http::Context& c) { getRoot(c, page, lookups); },
      "korvel/router/generic.getRoot");
  engine.get("/client-port", getClientPortAsString, "korvel/router/generic.getClientPortAsString");
  engine.get("/geo", looking<getGeoAsString>(lookups), "korvel/router/geo.getGeoAsString");
  engine.get("/geo/:field", looking<getGeoAsString>(lookups), "korvel/router/geo.getGeoAsString");
  engine.get("/asn", looking<getASNAsString>(lookups), "korvel/router/geo.getASNAsString");
  engine.get("/asn/:field", looking<getASNAsString>(lookups), "korvel/router/geo.getASNAsString");
  engine.get("/headers", getHeadersAsSortedString, "korvel/router/headers.getHeadersAsSortedString");
  engine.get("/all", looking<getAllAsString>(lookups), "korvel/router/generic.getAllAsString");
  engine.get("/json", looking<getJSON>(lookups), "korvel/router/generic.getJSON");
  if (settings.Lookup) {
    engine.get("/lookup", getLookupWithoutAddress, "korvel/router/generic.getLookupWithoutAddress");
    engine.get("/lookup/:address", looking<getLookupAsJSON>(lookups), "korvel/router/generic.getLookupAsJSON");
  }
  // Before "/:header": with the flag, /hostname is the host name, not a header's value.
  if (settings.ReverseDNS) engine.get("/hostname", getHostname, "korvel/router/generic.getHostname");
  engine.get("/:header", getHeaderAsString, "korvel/router/headers.getHeaderAsString");
  // The routes that show the client's host name wait for it; the others never do.
  if (settings.ReverseDNS) {
    engine.want_host_name("/", wantsPage);
    engine.want_host_name("/json");
    engine.want_host_name("/hostname");
  }
}

}  // namespace korvel::router
