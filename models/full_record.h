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

struct MembershipRecord {
  bool IsInEuropeanUnion = false;

  static constexpr auto mmdb_table() {
    return mmdb::table("models.MembershipRecord",
                       mmdb::field("is_in_european_union", &MembershipRecord::IsInEuropeanUnion));
  }
};

// Absent values stay unset: a missing accuracy radius is not a radius of 0 km.
struct AccuracyRecord {
  std::optional<std::uint64_t> AccuracyRadius;  // km
  std::optional<std::uint64_t> MetroCode;

  static constexpr auto mmdb_table() {
    return mmdb::table("models.AccuracyRecord", mmdb::field("accuracy_radius", &AccuracyRecord::AccuracyRadius),
                       mmdb::field("metro_code", &AccuracyRecord::MetroCode));
  }
};

// What a city entry holds beyond GeoRecord, read from the same entry.
struct GeoDetails {
  ContinentRecord Continent;
  MembershipRecord Country;
  mmdb::First<SubdivisionRecord> Subdivision;  // the first, largest one
  AccuracyRecord Location;

  static constexpr auto mmdb_table() {
    return mmdb::table("models.GeoDetails", mmdb::field("continent", &GeoDetails::Continent),
                       mmdb::field("country", &GeoDetails::Country),
                       mmdb::field("subdivisions", &GeoDetails::Subdivision),
                       mmdb::field("location", &GeoDetails::Location));
  }
};

// A city entry whole: the usual record, the details and the block the tree matched
// (empty bits and address when the database has no entry for the address).
struct FullGeoRecord {
  GeoRecord Base;
  GeoDetails Details;
  std::optional<netaddr::Prefix> Network;

  // GeoRecord::LookUp's contract, with one walk of the tree for both records.
  base::Result<void> LookUp(const mmdb::Reader* db, const std::optional<netaddr::Address>& ip);
};

// An ASN entry with the block the tree matched.
struct FullASNRecord {
  ASNRecord Base;
  std::optional<netaddr::Prefix> Network;

  base::Result<void> LookUp(const mmdb::Reader* db, const std::optional<netaddr::Address>& ip);
};

}  // namespace korvel::models
