#include "router/geo/formatters.h"

#include <cmath>
#include <cstdio>

#include "router/geo/language.h"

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
std::string listing(const Record& record, const Table& table, std::string_view language) {
  std::string out;
  for (const auto& [key, row] : table) {
    out += row.title;
    out += ": ";
    out += row.format(record, language);
    out += '\n';
  }
  return out;
}

}  // namespace

const std::map<std::string, geoDataFormatter, std::less<>> geoFormatters = {
    {"country",
     {"Country", [](const models::GeoRecord& r,
                    std::string_view language) { return std::string(localName(r.Country.Names, language)); }}},
    {"country_code",
     {"Country Code", [](const models::GeoRecord& r, std::string_view) { return std::string(r.Country.ISOCode); }}},
    {"city",
     {"City", [](const models::GeoRecord& r,
                 std::string_view language) { return std::string(localName(r.City.Names, language)); }}},
    {"latitude",
     {"Latitude", [](const models::GeoRecord& r, std::string_view) { return fixed6(r.Location.Latitude); }}},
    {"longitude",
     {"Longitude", [](const models::GeoRecord& r, std::string_view) { return fixed6(r.Location.Longitude); }}},
    {"postal_code",
     {"Postal Code", [](const models::GeoRecord& r, std::string_view) { return std::string(r.Postal.Code); }}},
    {"time_zone",
     {"Time Zone", [](const models::GeoRecord& r, std::string_view) { return std::string(r.Location.TimeZone); }}},
};

const std::map<std::string, asnDataFormatter, std::less<>> asnFormatters = {
    {"number",
     {"ASN Number",
      [](const models::ASNRecord& r, std::string_view) { return std::to_string(r.AutonomousSystemNumber); }}},
    {"organization",
     {"ASN Organization",
      [](const models::ASNRecord& r, std::string_view) { return std::string(r.AutonomousSystemOrganization); }}},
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
      [](const models::FullGeoRecord& r, std::string_view) { return optionalNumber(r.Location.AccuracyRadius); }}},
    {"continent",
     {"Continent", [](const models::FullGeoRecord& r,
                      std::string_view language) { return std::string(localName(r.Continent.Names, language)); }}},
    {"continent_code",
     {"Continent Code",
      [](const models::FullGeoRecord& r, std::string_view) { return std::string(r.Continent.Code); }}},
    {"is_in_european_union",
     {"Is In European Union",
      [](const models::FullGeoRecord& r, std::string_view) {
        return std::string(r.Country.IsInEuropeanUnion ? "true" : "false");
      }}},
    {"metro_code",
     {"Metro Code",
      [](const models::FullGeoRecord& r, std::string_view) { return optionalNumber(r.Location.MetroCode); }}},
    {"network", {"Network", [](const models::FullGeoRecord& r, std::string_view) { return networkText(r.Network); }}},
    {"region",
     {"Region", [](const models::FullGeoRecord& r,
                   std::string_view language) { return std::string(localName(r.Subdivision.value.Names, language)); }}},
    {"region_code",
     {"Region Code",
      [](const models::FullGeoRecord& r, std::string_view) { return std::string(r.Subdivision.value.Code); }}},
};

const std::map<std::string, asnDetailFormatter, std::less<>> asnDetailFormatters = {
    {"network",
     {"ASN Network", [](const models::FullASNRecord& r, std::string_view) { return networkText(r.Network); }}},
};

std::string geoCityRecordToString(const models::GeoRecord& record, std::string_view language) {
  return listing(record, geoFormatters, language);
}
std::string geoASNRecordToString(const models::ASNRecord& record, std::string_view language) {
  return listing(record, asnFormatters, language);
}
std::string geoCityRecordToString(const models::FullGeoRecord& record, std::string_view language) {
  return listing(record.base(), geoFormatters, language) + listing(record, geoDetailFormatters, language);
}
std::string geoASNRecordToString(const models::FullASNRecord& record, std::string_view language) {
  return listing(record.Base, asnFormatters, language) + listing(record, asnDetailFormatters, language);
}

}  // namespace korvel::router
