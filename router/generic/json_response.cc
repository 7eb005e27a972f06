#include "router/generic/json_response.h"

#include <cmath>
#include <stdexcept>

#include "lib/json/encode.h"
#include "lib/mmdb/address.h"
#include "router/generic/client_port.h"
#include "service/geo.h"

namespace korvel::router {
namespace {

// The location and network fields, written from the tail of "ip_version" on; false
// only for a coordinate that is not finite, which the callers have ruled out. Inlined:
// as a call it cost GET /json 27 instructions.
[[gnu::always_inline]] inline bool appendPlace(const JSONResponse& r, std::string& body) {
  auto text = [&](const char* key, std::string_view value) {
    body += key;
    json::append_string(body, value);
  };
  text(",\"country\":", r.Country);
  text(",\"country_code\":", r.CountryCode);
  text(",\"city\":", r.City);
  body += ",\"latitude\":";
  if (!json::append_double(body, r.Latitude)) return false;
  body += ",\"longitude\":";
  if (!json::append_double(body, r.Longitude)) return false;
  text(",\"postal_code\":", r.PostalCode);
  text(",\"time_zone\":", r.TimeZone);
  body += ",\"asn\":";
  json::append_uint(body, r.ASN);
  text(",\"asn_organization\":", r.ASNOrganization);
  return true;
}

// Inlined into jsonOutput, which held this code before /lookup shared it.
[[gnu::always_inline]] inline void fillPlaceInline(const service::Geo& geo, JSONResponse& r) {
  if (auto asn = geo.LookUpASN()) {
    r.ASN = asn->AutonomousSystemNumber;
    r.ASNOrganization = asn->AutonomousSystemOrganization;
  }
  if (auto city = geo.LookUpCity()) {
    r.Country = city->Country.Names.get("en");
    r.CountryCode = city->Country.ISOCode;
    r.City = city->City.Names.get("en");
    r.Latitude = city->Location.Latitude;
    r.Longitude = city->Location.Longitude;
    r.PostalCode = city->Postal.Code;
    r.TimeZone = city->Location.TimeZone;
  }
}

}  // namespace

void fillPlace(const service::Geo& geo, JSONResponse& r) { fillPlaceInline(geo, r); }

JSONResponse jsonOutput(http::Context& c) {
  JSONResponse r;
  r.IP = c.client_ip();
  service::Geo geo(c.client().address);
  r.IPVersion = geo.address() && mmdb::has_ipv4_form(*geo.address()) ? 4 : 6;
  r.ClientPort = std::string(clientPort(c.request()));
  fillPlaceInline(geo, r);
  r.Host = c.request().host;
  r.Headers = &c.request().headers;
  return r;
}

bool encodeJSON(const JSONResponse& r, std::string& out) {
  // A coordinate is the one value JSON cannot carry: checked first, so that the
  // document can go straight into `out`.
  if (!std::isfinite(r.Latitude) || !std::isfinite(r.Longitude)) return false;
  std::string& body = out;
  auto text = [&](const char* key, std::string_view value) {
    body += key;
    json::append_string(body, value);
  };
  text("{\"ip\":", r.IP);
  body += ",\"ip_version\":";
  json::append_uint(body, r.IPVersion);
  text(",\"client_port\":", r.ClientPort);
  if (!appendPlace(r, body)) return false;
  text(",\"host\":", r.Host);
  body += ",\"headers\":{";
  bool first_name = true;
  if (r.Headers) {
    for (const auto& [name, values] : *r.Headers) {
      if (!first_name) body += ',';
      first_name = false;
      json::append_string(body, name);
      body += ":[";
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) body += ',';
        json::append_string(body, values[i]);
      }
      body += ']';
    }
  }
  body += "}}";
  return true;
}

bool encodeLookupJSON(const JSONResponse& r, std::string_view reserved, std::string& out) {
  if (!std::isfinite(r.Latitude) || !std::isfinite(r.Longitude)) return false;
  out += "{\"ip\":";
  json::append_string(out, r.IP);
  out += ",\"ip_version\":";
  json::append_uint(out, r.IPVersion);
  if (!appendPlace(r, out)) return false;
  if (!reserved.empty()) {
    out += ",\"reserved\":";
    json::append_string(out, reserved);
  }
  out += '}';
  return true;
}

std::domain_error unsupportedValue(const JSONResponse& r) {
  double bad = std::isfinite(r.Latitude) ? r.Longitude : r.Latitude;
  return std::domain_error(std::string("json: unsupported value: ") + (std::isnan(bad) ? "NaN"
                                                                       : bad > 0       ? "+Inf"
                                                                                       : "-Inf"));
}

}  // namespace korvel::router
