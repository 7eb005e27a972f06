#include "service/geo.h"

#include "lib/log/log.h"

namespace korvel::service {
namespace {

template <class R>
std::optional<R> lookUp(const std::optional<mmdb::Address>& address) {
  std::optional<R> record(std::in_place);
  if (auto found = record->LookUp(address); !found) {
    logging::print(found.error().message);
    return std::nullopt;
  }
  return record;
}

}  // namespace

std::optional<models::GeoRecord> Geo::LookUpCity() const { return lookUp<models::GeoRecord>(address_); }

std::optional<models::ASNRecord> Geo::LookUpASN() const { return lookUp<models::ASNRecord>(address_); }

}  // namespace korvel::service
