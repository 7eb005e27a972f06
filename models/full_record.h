// FullGeoRecord and FullASNRecord: a database entry with the parts -full-record shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/base/error.h"
#include "lib/mmdb/fields.h"
#include "lib/mmdb/names.h"
#include "lib/mmdb/reader.h"
#include "lib/netaddr/prefix.h"
#include "models/asn_record.h"
#include "models/geo_record.h"

namespace korvel::models {

// A continent, or a subdivision (a region, state or province) of a country.
struct PlaceRecord {
  std::string_view Code;
  mmdb::Names Names;
};

struct ContinentRecord : PlaceRecord {
  static constexpr auto mmdb_table() {
    return mmdb::table<PlaceRecord>("models.ContinentRecord", mmdb::field("code", &PlaceRecord::Code),
                                    mmdb::field("names", &PlaceRecord::Names));
  }
};

struct SubdivisionRecord : PlaceRecord {
  static constexpr auto mmdb_table() {
    return mmdb::table<PlaceRecord>("models.SubdivisionRecord", mmdb::field("iso_code", &PlaceRecord::Code),
                                    mmdb::field("names", &PlaceRecord::Names));
  }
};

// The country and location maps with the members -full-record adds; absent numbers
// stay unset (a missing accuracy radius is not a radius of 0 km).
struct FullCountryRecord : CountryRecord {
  bool IsInEuropeanUnion = false;

  static constexpr auto mmdb_table() {
    using R = FullCountryRecord;
    return mmdb::table("models.FullCountryRecord", mmdb::field<R, std::string_view>("iso_code", &R::ISOCode),
                       mmdb::field<R, mmdb::Names>("names", &R::Names),
                       mmdb::field("is_in_european_union", &R::IsInEuropeanUnion));
  }
};

struct FullLocationRecord : LocationRecord {
  std::optional<std::uint64_t> AccuracyRadius;  // km
  std::optional<std::uint64_t> MetroCode;

  static constexpr auto mmdb_table() {
    using R = FullLocationRecord;
    return mmdb::table("models.FullLocationRecord", mmdb::field<R, double>("latitude", &R::Latitude),
                       mmdb::field<R, double>("longitude", &R::Longitude),
                       mmdb::field<R, std::string_view>("time_zone", &R::TimeZone),
                       mmdb::field("accuracy_radius", &R::AccuracyRadius), mmdb::field("metro_code", &R::MetroCode));
  }
};

// A city entry whole, decoded in one pass: GeoRecord's members (base() gives them as
// one), the continent, the first (largest) subdivision, and the block the tree
// matched (none when the database has no entry for the address). A country, a
// continent and a region's subdivisions are stored once for many entries: each is
// decoded once a thread (mmdb::Shared).
struct FullGeoRecord {
  mmdb::Shared<FullCountryRecord> Country;
  CityRecord City;
  FullLocationRecord Location;
  PostalRecord Postal;
  mmdb::Shared<ContinentRecord> Continent;
  mmdb::Shared<mmdb::First<SubdivisionRecord>> Subdivision;
  std::optional<netaddr::Prefix> Network;

  GeoRecord base() const { return GeoRecord{Country, City, Location, Postal}; }

  // GeoRecord::LookUp's contract.
  base::Result<void> LookUp(const mmdb::Reader* db, const std::optional<netaddr::Address>& ip);

  static constexpr auto mmdb_table() {
    using R = FullGeoRecord;
    return mmdb::table("models.FullGeoRecord", mmdb::field("country", &R::Country), mmdb::field("city", &R::City),
                       mmdb::field("location", &R::Location), mmdb::field("postal", &R::Postal),
                       mmdb::field("continent", &R::Continent), mmdb::field("subdivisions", &R::Subdivision));
  }
};

// An ASN entry with the block the tree matched.
struct FullASNRecord {
  ASNRecord Base;
  std::optional<netaddr::Prefix> Network;

  const ASNRecord& base() const { return Base; }

  base::Result<void> LookUp(const mmdb::Reader* db, const std::optional<netaddr::Address>& ip);
};

}  // namespace korvel::models
