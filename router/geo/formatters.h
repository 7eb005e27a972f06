// The location and network formatter tables and their listings.
#pragma once

#include <map>
#include <string>

#include "models/asn_record.h"
#include "models/geo_record.h"

namespace korvel::router {

// One row of the location table: its listing title and how to print its field.
struct geoDataFormatter {
  const char* title;
  std::string (*format)(const models::GeoRecord&);
};

// One row of the network table.
struct asnDataFormatter {
  const char* title;
  std::string (*format)(const models::ASNRecord&);
};

// Field key to row; std::map keeps the keys in byte order for the listings.
extern const std::map<std::string, geoDataFormatter, std::less<>> geoFormatters;
extern const std::map<std::string, asnDataFormatter, std::less<>> asnFormatters;

// "Title: value\n" for every row, in key order.
std::string geoCityRecordToString(const models::GeoRecord& record);
std::string geoASNRecordToString(const models::ASNRecord& record);

}  // namespace korvel::router
