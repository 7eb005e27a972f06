/*
 * Turns an absent ASN handle into a closed-database error; otherwise the reader decodes the
 * address's entry straight into this record.
 */
#include "models/asn_record.h"

#include "models/databases.h"

namespace korvel::models {

base::Result<void> ASNRecord::LookUp(const std::optional<mmdb::Address>& ip) {
  const mmdb::Reader* db = asnDB.get();
  if (!db) return mmdb::make_error(mmdb::Errc::closed_database, "cannot call Lookup on a closed database");
  return db->lookup(ip, *this);
}

}  // namespace korvel::models
