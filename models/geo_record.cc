#include "models/geo_record.h"

namespace korvel::models {

base::Result<void> GeoRecord::LookUp(const mmdb::Reader* db, const std::optional<netaddr::Address>& ip) {
  if (!db) return mmdb::make_error(mmdb::Errc::closed_database, "cannot call Lookup on a closed database");
  return db->lookup(ip, *this);
}

}  // namespace korvel::models
