#include "service/geo.h"

#include "internal/telemetry/telemetry.h"
#include "lib/log/log.h"
#include "service/lookup_cache.h"

namespace korvel::service {
namespace {

template <class R>
std::optional<R> lookUp(const Lookups& lookups, const base::Published<mmdb::Reader>& handle,
                        const std::optional<netaddr::Address>& address, telemetry::Database db) {
  thread_local LookupCache<R> cache;
  if (cache.size() != lookups.cacheEntries) cache.resize(lookups.cacheEntries);
  // The generation first: the handles a lookup then reads are those of that
  // generation or a later one (models::Databases::generation).
  const std::uint64_t generation = lookups.databases.generation();
  if (address && generation != 0)
    if (const R* kept = cache.find(*address, generation)) {
      telemetry::CountLookup(db, false);
      return *kept;
    }
  std::optional<R> record(std::in_place);
  auto found = record->LookUp(handle.get(), address);
  telemetry::CountLookup(db, !found);
  if (!found) {
    logging::print(found.error().message);
    return std::nullopt;
  }
  if (address && generation != 0) cache.keep(*address, generation, *record);
  return record;
}

}  // namespace

std::optional<models::GeoRecord> Geo::LookUpCity() const {
  return lookUp<models::GeoRecord>(lookups_, lookups_.databases.cityDB, address_, telemetry::Database::city);
}

std::optional<models::ASNRecord> Geo::LookUpASN() const {
  return lookUp<models::ASNRecord>(lookups_, lookups_.databases.asnDB, address_, telemetry::Database::asn);
}

std::optional<models::FullGeoRecord> Geo::LookUpCityFull() const {
  return lookUp<models::FullGeoRecord>(lookups_, lookups_.databases.cityDB, address_, telemetry::Database::city);
}

std::optional<models::FullASNRecord> Geo::LookUpASNFull() const {
  return lookUp<models::FullASNRecord>(lookups_, lookups_.databases.asnDB, address_, telemetry::Database::asn);
}

}  // namespace korvel::service
