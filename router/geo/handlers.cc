#include "router/geo/handlers.h"

#include "router/geo/formatters.h"
#include "router/geo/lower_case.h"
#include "service/geo.h"

namespace korvel::router {
namespace {

// A failed lookup answers like an address the database does not cover: the zeroed
// record keeps every answer's shape.
template <class Record, class Table>
void reply(http::Context& c, const std::optional<Record>& found, const Table& table,
           std::string (*list)(const Record&)) {
  const Record record = found.value_or(Record{});
  std::string field = lower_case(c.param("field"));
  if (field.empty()) return c.string(200, list(record));
  auto row = table.find(field);
  if (row == table.end()) return c.string(404, "Not Found");
  c.string(200, row->second.format(record));
}

std::string listing(const models::FullGeoRecord& r) { return geoCityRecordToString(r); }
std::string listing(const models::FullASNRecord& r) { return geoASNRecordToString(r); }

// The same for a whole entry (-full-record): a field of either table.
template <class Record, class Table, class DetailTable>
void replyFull(http::Context& c, const std::optional<Record>& found, const Table& table, const DetailTable& details) {
  const Record record = found.value_or(Record{});
  std::string field = lower_case(c.param("field"));
  if (field.empty()) return c.string(200, listing(record));
  if (auto row = table.find(field); row != table.end()) return c.string(200, row->second.format(record.Base));
  if (auto row = details.find(field); row != details.end()) return c.string(200, row->second.format(record));
  c.string(404, "Not Found");
}

}  // namespace

void getGeoAsString(http::Context& c, const service::Lookups& lookups) {
  service::Geo geo(lookups, c.client().address);
  if (lookups.fullRecord) return replyFull(c, geo.LookUpCityFull(), geoFormatters, geoDetailFormatters);
  reply(c, geo.LookUpCity(), geoFormatters, &geoCityRecordToString);
}

void getASNAsString(http::Context& c, const service::Lookups& lookups) {
  service::Geo geo(lookups, c.client().address);
  if (lookups.fullRecord) return replyFull(c, geo.LookUpASNFull(), asnFormatters, asnDetailFormatters);
  reply(c, geo.LookUpASN(), asnFormatters, &geoASNRecordToString);
}

}  // namespace korvel::router
