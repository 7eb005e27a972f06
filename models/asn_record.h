// ASNRecord: the autonomous system the ASN database names for an address.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/base/error.h"
#include "lib/mmdb/fields.h"
#include "lib/mmdb/reader.h"
#include "lib/netaddr/address.h"

namespace korvel::models {

// AutonomousSystemOrganization is a view into the ASN database handle, valid for the
// request that looked it up.
struct ASNRecord {
  std::uint64_t AutonomousSystemNumber = 0;
  std::string_view AutonomousSystemOrganization;

  // Fills this record from the entry for `ip` in `db`, an ASN database; the same rules
  // and errors as GeoRecord::LookUp.
  base::Result<void> LookUp(const mmdb::Reader* db, const std::optional<netaddr::Address>& ip);

  static constexpr auto mmdb_table() {
    return mmdb::table("models.ASNRecord", mmdb::field("autonomous_system_number", &ASNRecord::AutonomousSystemNumber),
                       mmdb::field("autonomous_system_organization", &ASNRecord::AutonomousSystemOrganization));
  }
};

}  // namespace korvel::models
