// The location and network formatter tables and their listings.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "models/asn_record.h"
#include "models/full_record.h"
#include "models/geo_record.h"

namespace korvel::router {

// One row of the location table: its listing title and how to print its field, names
// in the language given (router/geo/language.h; "en" unless -localised-names).
struct geoDataFormatter {
  const char* title;
  std::string (*format)(const models::GeoRecord&, std::string_view language);
};

// One row of the network table.
struct asnDataFormatter {
  const char* title;
  std::string (*format)(const models::ASNRecord&, std::string_view language);
};

// The rows -full-record adds, printed from the whole entries.
struct geoDetailFormatter {
  const char* title;
  std::string (*format)(const models::FullGeoRecord&, std::string_view language);
};
struct asnDetailFormatter {
  const char* title;
  std::string (*format)(const models::FullASNRecord&, std::string_view language);
};

// Field key to row; std::map keeps the keys in byte order for the listings.
extern const std::map<std::string, geoDataFormatter, std::less<>> geoFormatters;
extern const std::map<std::string, asnDataFormatter, std::less<>> asnFormatters;
// The rows of -full-record, whose keys none of the tables above has.
extern const std::map<std::string, geoDetailFormatter, std::less<>> geoDetailFormatters;
extern const std::map<std::string, asnDetailFormatter, std::less<>> asnDetailFormatters;

// "Title: value\n" for every row, in key order.
std::string geoCityRecordToString(const models::GeoRecord& record, std::string_view language = "en");
std::string geoASNRecordToString(const models::ASNRecord& record, std::string_view language = "en");
// The listings of -full-record: the rows above, then those of the detail tables in
// their key order, so the lines the listing always had keep their places.
std::string geoCityRecordToString(const models::FullGeoRecord& record, std::string_view language = "en");
std::string geoASNRecordToString(const models::FullASNRecord& record, std::string_view language = "en");

// The text of a matched block ("81.2.69.0/23"), empty without one.
std::string networkText(const std::optional<netaddr::Prefix>& network);

}  // namespace korvel::router
