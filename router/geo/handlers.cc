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

}  // namespace

void getGeoAsString(http::Context& c, const service::Lookups& lookups) {
  service::Geo geo(lookups, c.client().address);
  reply(c, geo.LookUpCity(), geoFormatters, &geoCityRecordToString);
}

void getASNAsString(http::Context& c, const service::Lookups& lookups) {
  service::Geo geo(lookups, c.client().address);
  reply(c, geo.LookUpASN(), asnFormatters, &geoASNRecordToString);
}

}  // namespace korvel::router
