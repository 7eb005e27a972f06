// GeoRecord: what the city database tells of an address, decoded in place.
#pragma once

#include <optional>
#include <string_view>

#include "lib/base/error.h"
#include "lib/mmdb/fields.h"
#include "lib/mmdb/names.h"
#include "lib/mmdb/reader.h"
#include "lib/netaddr/address.h"

namespace korvel::models {

// Texts and names are views into the city database handle: they stay valid for the
// request that looked them up (a replaced handle is closed only after a grace period).
struct CountryRecord {
  std::string_view ISOCode;
  mmdb::Names Names;

  static constexpr auto mmdb_table() {
    return mmdb::table("models.CountryRecord", mmdb::field("iso_code", &CountryRecord::ISOCode),
                       mmdb::field("names", &CountryRecord::Names));
  }
};

struct CityRecord {
  mmdb::Names Names;

  static constexpr auto mmdb_table() {
    return mmdb::table("models.CityRecord", mmdb::field("names", &CityRecord::Names));
  }
};

struct LocationRecord {
  double Latitude = 0;
  double Longitude = 0;
  std::string_view TimeZone;

  static constexpr auto mmdb_table() {
    return mmdb::table("models.LocationRecord", mmdb::field("latitude", &LocationRecord::Latitude),
                       mmdb::field("longitude", &LocationRecord::Longitude),
                       mmdb::field("time_zone", &LocationRecord::TimeZone));
  }
};

struct PostalRecord {
  std::string_view Code;

  static constexpr auto mmdb_table() {
    return mmdb::table("models.PostalRecord", mmdb::field("code", &PostalRecord::Code));
  }
};

struct GeoRecord {
  mmdb::Shared<CountryRecord> Country;  // stored once for every entry in the country
  CityRecord City;
  LocationRecord Location;
  PostalRecord Postal;

  // Fills this record from the entry for `ip` in `db`, a city database; an address
  // without an entry leaves it as it was. Returns the reader's error unchanged (no
  // handle or a closed one, no address, IPv6 in an IPv4-only database, a broken file,
  // a value that does not fit).
  base::Result<void> LookUp(const mmdb::Reader* db, const std::optional<netaddr::Address>& ip);

  static constexpr auto mmdb_table() {
    return mmdb::table("models.GeoRecord", mmdb::field("country", &GeoRecord::Country),
                       mmdb::field("city", &GeoRecord::City), mmdb::field("location", &GeoRecord::Location),
                       mmdb::field("postal", &GeoRecord::Postal));
  }
};

}  // namespace korvel::models
