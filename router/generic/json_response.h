// JSONResponse: the report document of "/json", also the data of the HTML page.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/http/engine.h"
#include "lib/http/header_map.h"
#include "lib/netaddr/address.h"
#include "service/geo.h"

namespace korvel::router {

// A number a document writes only when it is set: its key is left out otherwise.
struct PresentOnly {
  std::optional<std::uint64_t> value;
};

// The members after Headers are those of -full-record, then those of -reverse-dns,
// written only with their flags. The views are the databases' own texts: they stay
// valid for the request that looked them up (a replaced handle is closed only after
// a grace period), so a report lives no longer than its request.
struct JSONResponse {
  std::string IP;
  std::uint8_t IPVersion = 6;
  std::string ClientPort;
  std::string_view Country;
  std::string_view CountryCode;
  std::string_view City;
  double Latitude = 0;
  double Longitude = 0;
  std::string_view PostalCode;
  std::string_view TimeZone;
  std::uint64_t ASN = 0;
  std::string_view ASNOrganization;
  std::string Host;
  const http::HeaderMap* Headers = nullptr;  // the request's own map, read only
  std::string_view Region;
  std::string_view RegionCode;
  std::string_view Continent;
  std::string_view ContinentCode;
  bool IsInEuropeanUnion = false;
  std::optional<std::uint64_t> AccuracyRadius;  // null when the record has none
  PresentOnly MetroCode;
  netaddr::Text Network;  // the matched blocks, empty without one
  netaddr::Text ASNNetwork;
  // -reverse-dns's: the client's host name ("" when none) and whether its own address
  // records hold the client address.
  std::string_view Hostname;  // into the request, which outlives the report
  bool HostnameConfirmed = false;
};

// The report of this request: the client address looked up in the ASN database, then
// in the city database. A failed lookup (already logged) leaves its fields empty.
// Under -localised-names the names are in the request's language, and the answer's
// Content-Language (and Vary) headers are set (router/geo/language.h).
JSONResponse jsonOutput(http::Context& c, const service::Lookups& lookups);

// The location and network fields of `r` from `geo`: the ASN database, then the city
// database, with the -full-record fields when `full`, names in `language` (English
// where a name has none in it). A failed lookup (already logged) leaves its fields
// empty.
void fillPlace(const service::Geo& geo, JSONResponse& r, bool full = false, std::string_view language = "en");

// The compact JSON encoding of `r` into `out`, with the -full-record members after
// the others when `full`, then the host name's when `hostName`; false, with `out`
// untouched, when a coordinate is not a finite number.
bool encodeJSON(const JSONResponse& r, std::string& out, bool full = false, bool hostName = false);

// The document of /lookup/:address: "ip", "ip_version", the location and network
// fields, "reserved" when `reserved` is not empty, then the -full-record members when
// `full`; encoded as encodeJSON does.
bool encodeLookupJSON(const JSONResponse& r, std::string_view reserved, std::string& out, bool full = false);

// The failure to raise for a report that cannot be encoded, naming the coordinate.
std::domain_error unsupportedValue(const JSONResponse& r);

// The page data handed to the installed page template: every member of the report,
// those of -full-record at their zero values (nil for the numbers) without the flag.
struct ReportPageData final : http::PageData {
  explicit ReportPageData(JSONResponse r) : report(std::move(r)) {}
  JSONResponse report;
};

}  // namespace korvel::router
