// Verify: the whole check of a database file before it is put in place.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::tools {

// The records a database is checked against: korvel's GeoRecord (City) or ASNRecord
// (ASN), or any value (no type given).
enum class Expect { any, city, asn };

// "City" or "ASN" (as written on the command line), or nullopt.
std::optional<Expect> parse_expect(std::string_view text);

struct Verdict {
  std::vector<std::string> faults;  // one line each; empty when the file is sound
  std::string summary;              // what the file holds, for the line of a sound file
};

// Opens `path` with korvel's reader, checks the metadata (format version 2, IP
// version 4 or 6, a database type that names `expect`'s kind; record size and node
// count against the file size are the open's own checks), walks the whole search tree
// (every node must be reached, no walk may fail) and decodes every data record it
// reaches into `expect`'s record. At most
// `max_lines` faults of each stage are listed, then a line with the count left out.
Verdict verify_database(const std::string& path, Expect expect, std::size_t max_lines = 10);

}  // namespace korvel::tools
