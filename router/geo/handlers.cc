#include "router/geo/handlers.h"

#include "router/geo/formatters.h"
#include "router/geo/language.h"
#include "router/geo/lower_case.h"
#include "service/geo.h"

namespace korvel::router {
namespace {

// A failed lookup answers like an address the database does not cover: the zeroed
// record keeps every answer's shape.
template <class Record, class Table>
void reply(http::Context& c, const std::optional<Record>& found, const Table& table,
           std::string (*list)(const Record&, std::string_view), std::string_view language) {
  const Record record = found.value_or(Record{});
  std::string field = lower_case(c.param("field"));
  if (field.empty()) return c.string(200, list(record, language));
  auto row = table.find(field);
  if (row == table.end()) return c.string(404, "Not Found");
  c.string(200, row->second.format(record, language));
}

// The same for a whole entry (-full-record): a field of either table.
template <class Record, class Table, class DetailTable>
void replyFull(http::Context& c, const std::optional<Record>& found, const Table& table, const DetailTable& details,
               std::string (*list)(const Record&, std::string_view), std::string_view language) {
  const Record record = found.value_or(Record{});
  std::string field = lower_case(c.param("field"));
  if (field.empty()) return c.string(200, list(record, language));
  if (auto row = table.find(field); row != table.end())
    return c.string(200, row->second.format(record.base(), language));
  if (auto row = details.find(field); row != details.end()) return c.string(200, row->second.format(record, language));
  c.string(404, "Not Found");
}

}  // namespace

void getGeoAsString(http::Context& c, const service::Lookups& lookups) {
  service::Geo geo(lookups, c.client().address);
  const std::string_view language = answerLanguage(c, lookups);
  if (lookups.fullRecord)
    return replyFull(c, geo.LookUpCityFull(), geoFormatters, geoDetailFormatters, &geoCityRecordToString, language);
  reply(c, geo.LookUpCity(), geoFormatters, &geoCityRecordToString, language);
}

// A network has no names: no language is chosen for it.
void getASNAsString(http::Context& c, const service::Lookups& lookups) {
  service::Geo geo(lookups, c.client().address);
  if (lookups.fullRecord)
    return replyFull(c, geo.LookUpASNFull(), asnFormatters, asnDetailFormatters, &geoASNRecordToString, "en");
  reply(c, geo.LookUpASN(), asnFormatters, &geoASNRecordToString, "en");
}

}  // namespace korvel::router
