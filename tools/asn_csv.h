// ASN CSV rows: "first,last,asn,organisation" lines of public IP-to-ASN data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/netaddr/address.h"

namespace korvel::tools {

struct AsnRow {
  netaddr::Address first, last;
  std::uint32_t number = 0;
  std::string organization;
};

// Parses one line (RFC 4180 fields: a quoted field may hold commas and "" for a
// quote; a trailing "\r" is dropped). nullopt for a line that is not such a row.
std::optional<AsnRow> parse_asn_row(std::string_view line);

}  // namespace korvel::tools
