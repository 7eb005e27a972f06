#include "router/geo/formatters.h"

#include <cmath>
#include <cstdio>

namespace korvel::router {
namespace {

// "%f" as Go prints it; C's printf would write nan, inf and -inf.
std::string fixed6(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];  // enough for the largest double in fixed notation
  int n = std::snprintf(buf, sizeof buf, "%f", v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

template <class Record, class Table>
std::string listing(const Record& record, const Table& table) {
  std::string out;
  for (const auto& [key, row] : table) {
    out += row.title;
    out += ": ";
    out += row.format(record);
    out += '\n';
  }
  return out;
}

}  // namespace

const std::map<std::string, geoDataFormatter, std::less<>> geoFormatters = {
    {"country", {"Country", [](const models::GeoRecord& r) { return std::string(r.Country.Names.get("en")); }}},
    {"country_code", {"Country Code", [](const models::GeoRecord& r) { return std::string(r.Country.ISOCode); }}},
    {"city", {"City", [](const models::GeoRecord& r) { return std::string(r.City.Names.get("en")); }}},
    {"latitude", {"Latitude", [](const models::GeoRecord& r) { return fixed6(r.Location.Latitude); }}},
    {"longitude", {"Longitude", [](const models::GeoRecord& r) { return fixed6(r.Location.Longitude); }}},
    {"postal_code", {"Postal Code", [](const models::GeoRecord& r) { return std::string(r.Postal.Code); }}},
    {"time_zone", {"Time Zone", [](const models::GeoRecord& r) { return std::string(r.Location.TimeZone); }}},
};

const std::map<std::string, asnDataFormatter, std::less<>> asnFormatters = {
    {"number", {"ASN Number", [](const models::ASNRecord& r) { return std::to_string(r.AutonomousSystemNumber); }}},
    {"organization",
     {"ASN Organization", [](const models::ASNRecord& r) { return std::string(r.AutonomousSystemOrganization); }}},
};

std::string networkText(const std::optional<netaddr::Prefix>& network) {
  return network ? netaddr::to_string(*network) : std::string();
}

namespace {

std::string optionalNumber(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string(); }

}  // namespace

const std::map<std::string, geoDetailFormatter, std::less<>> geoDetailFormatters = {
    {"accuracy_radius",
     {"Accuracy Radius",
      [](const models::FullGeoRecord& r) { return optionalNumber(r.Details.Location.AccuracyRadius); }}},
    {"continent",
     {"Continent", [](const models::FullGeoRecord& r) { return std::string(r.Details.Continent.Names.get("en")); }}},
    {"continent_code",
     {"Continent Code", [](const models::FullGeoRecord& r) { return std::string(r.Details.Continent.Code); }}},
    {"is_in_european_union",
     {"Is In European Union",
      [](const models::FullGeoRecord& r) {
        return std::string(r.Details.Country.IsInEuropeanUnion ? "true" : "false");
      }}},
    {"metro_code",
     {"Metro Code", [](const models::FullGeoRecord& r) { return optionalNumber(r.Details.Location.MetroCode); }}},
    {"network", {"Network", [](const models::FullGeoRecord& r) { return networkText(r.Network); }}},
    {"region",
     {"Region",
      [](const models::FullGeoRecord& r) { return std::string(r.Details.Subdivision.value.Names.get("en")); }}},
    {"region_code",
     {"Region Code", [](const models::FullGeoRecord& r) { return std::string(r.Details.Subdivision.value.Code); }}},
};

const std::map<std::string, asnDetailFormatter, std::less<>> asnDetailFormatters = {
    {"network", {"ASN Network", [](const models::FullASNRecord& r) { return networkText(r.Network); }}},
};

std::string geoCityRecordToString(const models::GeoRecord& record) { return listing(record, geoFormatters); }
std::string geoASNRecordToString(const models::ASNRecord& record) { return listing(record, asnFormatters); }
std::string geoCityRecordToString(const models::FullGeoRecord& record) {
  return listing(record.Base, geoFormatters) + listing(record, geoDetailFormatters);
}
std::string geoASNRecordToString(const models::FullASNRecord& record) {
  return listing(record.Base, asnFormatters) + listing(record, asnDetailFormatters);
}

}  // namespace korvel::router
