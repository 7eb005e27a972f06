#include "router/generic/json_response.h"

#include <cmath>
#include <concepts>
#include <cstring>
#include <stdexcept>

#include "lib/json/encode.h"
#include "lib/netaddr/address.h"
#include "lib/netaddr/prefix.h"
#include "router/generic/client_port.h"
#include "router/generic/report_fields.h"
#include "router/geo/formatters.h"
#include "router/geo/language.h"
#include "service/geo.h"

namespace korvel::router {
namespace {

// One value of a report member, encoded as its type is; false only for a coordinate
// that is not finite, which the callers rule out first so that nothing is written.
inline bool appendValue(std::string& out, std::string_view text) {
  json::append_string(out, text);
  return true;
}
template <std::unsigned_integral T>
inline bool appendValue(std::string& out, T n) {
  json::append_uint(out, n);
  return true;
}
inline bool appendValue(std::string& out, double d) { return json::append_double(out, d); }
// The header map as an object of lists of values, in the map's order.
bool appendValue(std::string& out, const http::HeaderMap* headers) {
  out += '{';
  bool first_name = true;
  if (headers) {
    for (const auto& [name, values] : *headers) {
      if (!first_name) out += ',';
      first_name = false;
      json::append_string(out, name);
      out += ":[";
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        json::append_string(out, values[i]);
      }
      out += ']';
    }
  }
  out += '}';
  return true;
}

inline bool isFinite(double d) { return std::isfinite(d); }
template <typename T>
bool isFinite(const T&) {
  return true;
}

// Whether every value of `fields` can be written: JSON has no NaN or infinity.
template <typename Fields>
[[gnu::always_inline]] inline bool allFinite(const JSONResponse& r, const Fields& fields) {
  return std::apply([&](const auto&... f) { return (isFinite(r.*f.member) && ...); }, fields);
}

// The members `fields` of `r` as an open JSON object: "{", then each key and value,
// without the closing brace. Unrolled and inlined, so it costs what the members
// written out by hand did.
template <typename Fields>
[[gnu::always_inline]] inline bool appendMembers(const JSONResponse& r, const Fields& fields, std::string& out) {
  return std::apply(
      [&](const auto& first, const auto&... rest) {
        out.append(first.first_key.data(), first.first_key.size());
        if (!appendValue(out, r.*first.member)) return false;
        return ((out.append(rest.next_key.data(), rest.next_key.size()), appendValue(out, r.*rest.member)) && ...);
      },
      fields);
}

// The -full-record members are written into room made for them all at once: a call
// per piece cost more than the pieces. maxSize bounds what writeValue writes.
inline std::size_t maxSize(std::string_view text) { return json::max_string_size(text.size()); }
inline std::size_t maxSize(bool) { return 5; }
inline std::size_t maxSize(const std::optional<std::uint64_t>&) { return 20; }
inline std::size_t maxSize(const PresentOnly&) { return 20; }
inline std::size_t maxSize(const netaddr::Text&) { return netaddr::Text::capacity + 2; }

template <std::size_t N>
inline char* writeBytes(char* out, const char (&bytes)[N]) {
  std::memcpy(out, bytes, N - 1);
  return out + N - 1;
}
inline char* writeValue(char* out, std::string_view text) { return json::write_string(out, text); }
inline char* writeValue(char* out, bool b) { return b ? writeBytes(out, "true") : writeBytes(out, "false"); }
inline char* writeValue(char* out, const std::optional<std::uint64_t>& n) {
  return n ? json::write_uint(out, *n) : writeBytes(out, "null");
}
// A block's text needs no escaping.
inline char* writeValue(char* out, const netaddr::Text& text) {
  *out++ = '"';
  std::memcpy(out, text.view().data(), text.view().size());
  out += text.view().size();
  *out++ = '"';
  return out;
}

// A member after others: `,"key":value`; a PresentOnly member that is not set is left
// out whole.
template <typename Field, typename T>
inline char* writeNext(char* out, const Field& f, const T& value) {
  std::memcpy(out, f.next_key.data(), f.next_key.size());
  return writeValue(out + f.next_key.size(), value);
}
template <typename Field>
inline char* writeNext(char* out, const Field& f, const PresentOnly& value) {
  return value.value ? writeNext(out, f, value.value) : out;
}

// The members `fields` (none of them a float) after others, in room made for all.
template <typename Fields>
void appendNextMembers(const JSONResponse& r, const Fields& fields, std::string& out) {
  std::apply(
      [&](const auto&... f) {
        const std::size_t start = out.size();
        out.resize(start + ((f.next_key.size() + maxSize(r.*f.member)) + ...));
        char* end = out.data() + start;
        ((end = writeNext(end, f, r.*f.member)), ...);
        out.resize(static_cast<std::size_t>(end - out.data()));
      },
      fields);
}

// The -full-record members, after the others.
void appendFullRecord(const JSONResponse& r, std::string& out) { appendNextMembers(r, fullRecordFields, out); }

// The -reverse-dns members, last.
void appendHostName(const JSONResponse& r, std::string& out) { appendNextMembers(r, hostNameFields, out); }

// The -full-record lookups: the same fields as fillPlaceInline, and the details.
void fillFullPlace(const service::Geo& geo, std::string_view language, JSONResponse& r) {
  if (auto asn = geo.LookUpASNFull()) {
    r.ASN = asn->Base.AutonomousSystemNumber;
    r.ASNOrganization = asn->Base.AutonomousSystemOrganization;
    if (asn->Network) r.ASNNetwork = netaddr::to_text(*asn->Network);
  }
  if (auto full = geo.LookUpCityFull()) {
    const models::FullGeoRecord& city = *full;
    r.Country = localName(city.Country.Names, language);
    r.CountryCode = city.Country.ISOCode;
    r.City = localName(city.City.Names, language);
    r.Latitude = city.Location.Latitude;
    r.Longitude = city.Location.Longitude;
    r.PostalCode = city.Postal.Code;
    r.TimeZone = city.Location.TimeZone;
    const models::FullGeoRecord& d = *full;
    r.Region = localName(d.Subdivision.value.Names, language);
    r.RegionCode = d.Subdivision.value.Code;
    r.Continent = localName(d.Continent.Names, language);
    r.ContinentCode = d.Continent.Code;
    r.IsInEuropeanUnion = d.Country.IsInEuropeanUnion;
    r.AccuracyRadius = d.Location.AccuracyRadius;
    r.MetroCode.value = d.Location.MetroCode;
    if (full->Network) r.Network = netaddr::to_text(*full->Network);
  }
}

// The document of /lookup/:address: the client's address and the place fields.
constexpr const auto& lookupFields =
    reportFieldsOf<&JSONResponse::IP, &JSONResponse::IPVersion, &JSONResponse::Country, &JSONResponse::CountryCode,
                   &JSONResponse::City, &JSONResponse::Latitude, &JSONResponse::Longitude, &JSONResponse::PostalCode,
                   &JSONResponse::TimeZone, &JSONResponse::ASN, &JSONResponse::ASNOrganization>;

// Inlined into jsonOutput, which held this code before /lookup shared it.
[[gnu::always_inline]] inline void fillPlaceInline(const service::Geo& geo, std::string_view language,
                                                   JSONResponse& r) {
  if (auto asn = geo.LookUpASN()) {
    r.ASN = asn->AutonomousSystemNumber;
    r.ASNOrganization = asn->AutonomousSystemOrganization;
  }
  if (auto city = geo.LookUpCity()) {
    r.Country = localName(city->Country.Names, language);
    r.CountryCode = city->Country.ISOCode;
    r.City = localName(city->City.Names, language);
    r.Latitude = city->Location.Latitude;
    r.Longitude = city->Location.Longitude;
    r.PostalCode = city->Postal.Code;
    r.TimeZone = city->Location.TimeZone;
  }
}

}  // namespace

void fillPlace(const service::Geo& geo, JSONResponse& r, bool full, std::string_view language) {
  if (full) return fillFullPlace(geo, language, r);
  fillPlaceInline(geo, language, r);
}

JSONResponse jsonOutput(http::Context& c, const service::Lookups& lookups) {
  JSONResponse r;
  r.IP = c.client_ip();
  service::Geo geo(lookups, c.client().address);
  r.IPVersion = geo.address() && netaddr::has_ipv4_form(*geo.address()) ? 4 : 6;
  r.ClientPort = std::string(clientPort(c));
  const std::string_view language = answerLanguage(c, lookups);
  if (lookups.fullRecord) [[unlikely]]
    fillFullPlace(geo, language, r);
  else
    fillPlaceInline(geo, language, r);
  r.Host = c.request().host;
  r.Headers = &c.request().headers;
  if (const std::optional<http::HostName>& found = c.request().host_name) [[unlikely]] {
    r.Hostname = found->name;
    r.HostnameConfirmed = found->confirmed;
  }
  return r;
}

bool encodeJSON(const JSONResponse& r, std::string& out, bool full, bool hostName) {
  // Checked first, so that the document can go straight into `out`.
  if (!allFinite(r, coreReportFields) || !appendMembers(r, coreReportFields, out)) return false;
  if (full) [[unlikely]]
    appendFullRecord(r, out);
  if (hostName) [[unlikely]]
    appendHostName(r, out);
  out += '}';
  return true;
}

bool encodeLookupJSON(const JSONResponse& r, std::string_view reserved, std::string& out, bool full) {
  if (!allFinite(r, lookupFields) || !appendMembers(r, lookupFields, out)) return false;
  if (!reserved.empty()) {
    out += ",\"reserved\":";
    json::append_string(out, reserved);
  }
  if (full) appendFullRecord(r, out);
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
