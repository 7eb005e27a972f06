#include "models/full_record.h"

namespace korvel::models {
namespace {

base::Result<void> closed() {
  return mmdb::make_error(mmdb::Errc::closed_database, "cannot call Lookup on a closed database");
}

}  // namespace

base::Result<void> FullGeoRecord::LookUp(const mmdb::Reader* db, const std::optional<netaddr::Address>& ip) {
  if (!db) return closed();
  netaddr::Prefix network;
  auto found = db->find(ip, network);
  if (!found) return found.error();
  if (!*found) return {};
  Network = network;
  return db->decode(**found, *this);
}

base::Result<void> FullASNRecord::LookUp(const mmdb::Reader* db, const std::optional<netaddr::Address>& ip) {
  if (!db) return closed();
  netaddr::Prefix network;
  auto found = db->find(ip, network);
  if (!found) return found.error();
  if (!*found) return {};
  Network = network;
  return db->decode(**found, Base);
}

}  // namespace korvel::models
