// Metadata: the description a MaxMind DB file carries at its end.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lib/mmdb/fields.h"
#include "lib/mmdb/names.h"

namespace mmdb {

// Texts are views into the database bytes, valid while its handle is open.
struct Metadata {
  std::uint64_t binary_format_major_version = 0;
  std::uint64_t binary_format_minor_version = 0;
  std::uint64_t build_epoch = 0;
  std::string_view database_type;
  Names description;
  std::uint64_t ip_version = 0;
  std::vector<std::string_view> languages;
  std::uint64_t node_count = 0;
  std::uint64_t record_size = 0;

  static constexpr auto mmdb_table() {
    return table("maxminddb.Metadata",  //
                 field("binary_format_major_version", &Metadata::binary_format_major_version),
                 field("binary_format_minor_version", &Metadata::binary_format_minor_version),
                 field("build_epoch", &Metadata::build_epoch),                                                    //
                 field("database_type", &Metadata::database_type), field("description", &Metadata::description),  //
                 field("ip_version", &Metadata::ip_version), field("languages", &Metadata::languages),            //
                 field("node_count", &Metadata::node_count), field("record_size", &Metadata::record_size));
  }
};

}  // namespace mmdb
