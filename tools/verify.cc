#include "tools/verify.h"

#include <fmt/format.h>

#include "lib/mmdb/errors.h"
#include "lib/mmdb/reader.h"
#include "lib/mmdb/tree_check.h"
#include "lib/mmdb/value.h"
#include "models/asn_record.h"
#include "models/databases.h"
#include "models/geo_record.h"

namespace korvel::tools {
namespace {

bool type_holds(std::string_view type, Expect expect) {
  switch (expect) {
    case Expect::city:
      return models::HoldsCityRecords(type);
    case Expect::asn:
      return models::HoldsASNRecords(type);
    case Expect::any:
      break;
  }
  return true;
}

const char* kind(Expect expect) { return expect == Expect::city ? "a City" : "an ASN"; }

void check_metadata(const mmdb::Metadata& m, Expect expect, std::vector<std::string>& faults) {
  if (m.binary_format_major_version != 2)
    faults.push_back(fmt::format("metadata: binary format major version {}, not 2", m.binary_format_major_version));
  if (m.ip_version != 4 && m.ip_version != 6)
    faults.push_back(fmt::format("metadata: IP version {}, not 4 or 6", m.ip_version));
  if (m.database_type.empty())
    faults.push_back("metadata: no database type");
  else if (!type_holds(m.database_type, expect))
    faults.push_back(fmt::format("metadata: database type \"{}\" is not {} database", m.database_type, kind(expect)));
}

template <class Record>
base::Result<void> decode_as(const mmdb::Reader& reader, std::size_t offset) {
  Record record;
  return reader.decode(offset, record);
}

base::Result<void> decode(const mmdb::Reader& reader, std::size_t offset, Expect expect) {
  switch (expect) {
    case Expect::city:
      return decode_as<models::GeoRecord>(reader, offset);
    case Expect::asn:
      return decode_as<models::ASNRecord>(reader, offset);
    case Expect::any:
      break;
  }
  return decode_as<mmdb::Value>(reader, offset);
}

void more(std::vector<std::string>& faults, std::uint64_t left, const char* what) {
  if (left > 0) faults.push_back(fmt::format("... and {} more {}", left, what));
}

}  // namespace

std::optional<Expect> parse_expect(std::string_view text) {
  if (text == "City") return Expect::city;
  if (text == "ASN") return Expect::asn;
  return std::nullopt;
}

Verdict verify_database(const std::string& path, Expect expect, std::size_t max_lines) {
  Verdict v;
  auto opened = mmdb::Reader::open(path);
  if (!opened) {
    v.faults.push_back(opened.error().message);
    return v;
  }
  const mmdb::Reader& reader = **opened;
  const mmdb::Metadata& m = reader.metadata();
  check_metadata(m, expect, v.faults);

  const mmdb::TreeCheck tree = mmdb::check_tree(reader, max_lines);
  for (const auto& f : tree.faults) v.faults.push_back(fmt::format("search tree: {}: {}", f.network, f.message));
  more(v.faults, tree.fault_count - tree.faults.size(), "faults in the search tree");
  // Writers emit only nodes that lookups reach: others mean a wrong node count or a
  // tree written over.
  if (tree.nodes < reader.node_count())
    v.faults.push_back(fmt::format("search tree: {} of the {} nodes are not reached from the root",
                                   reader.node_count() - tree.nodes, reader.node_count()));

  std::uint64_t bad_records = 0;
  for (const std::size_t offset : tree.data_offsets) {
    auto decoded = decode(reader, offset, expect);
    if (decoded) continue;
    if (++bad_records <= max_lines)
      v.faults.push_back(fmt::format("data record at offset {}: {}", offset, decoded.error().message));
  }
  more(v.faults, bad_records > max_lines ? bad_records - max_lines : 0, "data records that fail to decode");

  v.summary = fmt::format("{}, IPv{}, record size {}, {} nodes, {} data records", m.database_type, m.ip_version,
                          m.record_size, tree.nodes, tree.data_offsets.size());
  return v;
}

}  // namespace korvel::tools
