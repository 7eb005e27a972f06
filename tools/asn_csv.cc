#include "tools/asn_csv.h"

#include <charconv>
#include <vector>

namespace korvel::tools {
namespace {

std::optional<std::vector<std::string>> split_fields(std::string_view line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c != '"')
        fields.back() += c;
      else if (i + 1 < line.size() && line[i + 1] == '"')
        fields.back() += '"', ++i;
      else
        quoted = false;
    } else if (c == '"' && fields.back().empty()) {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  if (quoted) return std::nullopt;
  return fields;
}

}  // namespace

std::optional<AsnRow> parse_asn_row(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto fields = split_fields(line);
  if (!fields || fields->size() != 4) return std::nullopt;
  auto first = netaddr::parse_address((*fields)[0]);
  auto last = netaddr::parse_address((*fields)[1]);
  const std::string& n = (*fields)[2];
  AsnRow row;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), row.number);
  if (!first || !last || ec != std::errc() || end != n.data() + n.size() || n.empty()) return std::nullopt;
  row.first = *first;
  row.last = *last;
  row.organization = std::move((*fields)[3]);
  return row;
}

}  // namespace korvel::tools
