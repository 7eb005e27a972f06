// JSONResponse: the report document of "/json", also the data of the HTML page.
#pragma once

#include <cstdint>
#include <string>

#include "lib/http/engine.h"
#include "lib/http/header_map.h"

namespace korvel::router {

struct JSONResponse {
  std::string IP;
  std::uint8_t IPVersion = 6;
  std::string ClientPort;
  std::string Country;
  std::string CountryCode;
  std::string City;
  double Latitude = 0;
  double Longitude = 0;
  std::string PostalCode;
  std::string TimeZone;
  std::uint64_t ASN = 0;
  std::string ASNOrganization;
  std::string Host;
  const http::HeaderMap* Headers = nullptr;  // the request's own map, read only
};

// The report of this request: the client address looked up in the ASN database, then
// in the city database. A failed lookup (already logged) leaves its fields empty.
JSONResponse jsonOutput(http::Context& c);

// The compact JSON encoding of `r` into `out`; false, with `out` untouched, when a
// coordinate is not a finite number.
bool encodeJSON(const JSONResponse& r, std::string& out);

// The page data handed to the installed page template.
struct ReportPageData final : http::PageData {
  explicit ReportPageData(JSONResponse r) : report(std::move(r)) {}
  JSONResponse report;
};

}  // namespace korvel::router
