#include "service/geo.h"

#include "internal/telemetry/telemetry.h"
#include "lib/log/log.h"

namespace korvel::service {
namespace {

template <class R>
std::optional<R> lookUp(const std::optional<mmdb::Address>& address, telemetry::Database db) {
  std::optional<R> record(std::in_place);
  auto found = record->LookUp(address);
  telemetry::CountLookup(db, !found);
  if (!found) {
    logging::print(found.error().message);
    return std::nullopt;
  }
  return record;
}

}  // namespace

std::optional<models::GeoRecord> Geo::LookUpCity() const {
  return lookUp<models::GeoRecord>(address_, telemetry::Database::city);
}

std::optional<models::ASNRecord> Geo::LookUpASN() const {
  return lookUp<models::ASNRecord>(address_, telemetry::Database::asn);
}

}  // namespace korvel::service
