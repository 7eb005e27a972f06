#include "router/generic/lookup.h"

#include "lib/netaddr/address.h"
#include "router/generic/json_response.h"
#include "router/geo/language.h"
#include "service/geo.h"
#include "service/reserved_range.h"

namespace korvel::router {
namespace {

constexpr std::string_view jsonType = "application/json; charset=utf-8";

}  // namespace

void getLookupAsJSON(http::Context& c, const service::Lookups& lookups) {
  // The one place the text is parsed: the address goes on as bytes.
  const std::optional<netaddr::Address> address = netaddr::parse_address(c.param("address"));
  if (!address) return c.data(400, jsonType, R"({"error":"not an IP address"})");
  JSONResponse r;
  r.IP = netaddr::to_string(*address);
  r.IPVersion = netaddr::has_ipv4_form(*address) ? 4 : 6;
  // A reserved block names no place: the databases are not asked.
  const std::string_view reserved = service::ReservedRange(*address);
  const std::string_view language = answerLanguage(c, lookups);
  if (reserved.empty()) fillPlace(service::Geo(lookups, *address), r, lookups.fullRecord, language);
  std::string body;
  if (!encodeLookupJSON(r, reserved, body, lookups.fullRecord)) throw unsupportedValue(r);
  c.data(200, jsonType, body);
}

void getLookupWithoutAddress(http::Context& c) {
  c.data(400, jsonType, R"({"error":"no IP address: ask for /lookup/ADDRESS"})");
}

}  // namespace korvel::router
