#include "service/geo.h"

#include "internal/telemetry/telemetry.h"
#include "lib/log/log.h"
#include "models/databases.h"
#include "service/lookup_cache.h"

namespace korvel::service {
namespace {

std::size_t cacheEntries = 0;

template <class R>
std::optional<R> lookUp(const std::optional<mmdb::Address>& address, telemetry::Database db) {
  thread_local LookupCache<R> cache;
  if (cache.size() != cacheEntries) cache.resize(cacheEntries);
  // The generation first: the handles a lookup then reads are those of that
  // generation or a later one (models::generation).
  const std::uint64_t generation = models::generation.load(std::memory_order_acquire);
  if (address && generation != 0)
    if (const R* kept = cache.find(*address, generation)) {
      telemetry::CountLookup(db, false);
      return *kept;
    }
  std::optional<R> record(std::in_place);
  auto found = record->LookUp(address);
  telemetry::CountLookup(db, !found);
  if (!found) {
    logging::print(found.error().message);
    return std::nullopt;
  }
  if (address && generation != 0) cache.keep(*address, generation, *record);
  return record;
}

}  // namespace

void SetLookupCache(std::size_t entries) { cacheEntries = entries; }

std::optional<models::GeoRecord> Geo::LookUpCity() const {
  return lookUp<models::GeoRecord>(address_, telemetry::Database::city);
}

std::optional<models::ASNRecord> Geo::LookUpASN() const {
  return lookUp<models::ASNRecord>(address_, telemetry::Database::asn);
}

}  // namespace korvel::service
