#include "models/full_record.h"

namespace korvel::models {
namespace {

base::Result<void> closed() {
  return mmdb::make_error(mmdb::Errc::closed_database, "cannot call Lookup on a closed database");
}

// Looks `ip` up in `db`, noting the matched block in `network` and decoding the
// entry into `into`; a miss leaves both as they are.
template <class Record>
base::Result<void> lookUpWithNetwork(const mmdb::Reader* db, const std::optional<netaddr::Address>& ip,
                                     std::optional<netaddr::Prefix>& network, Record& into) {
  if (!db) return closed();
  netaddr::Prefix matched;
  auto found = db->find(ip, matched);
  if (!found) return found.error();
  if (!*found) return {};
  network = matched;
  return db->decode(**found, into);
}

}  // namespace

base::Result<void> FullGeoRecord::LookUp(const mmdb::Reader* db, const std::optional<netaddr::Address>& ip) {
  return lookUpWithNetwork(db, ip, Network, *this);
}

base::Result<void> FullASNRecord::LookUp(const mmdb::Reader* db, const std::optional<netaddr::Address>& ip) {
  return lookUpWithNetwork(db, ip, Network, Base);
}

}  // namespace korvel::models
