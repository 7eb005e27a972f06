// Opens arbitrary bytes as a MaxMind DB database and looks a few addresses up, into a
// typed record and as whole values, then walks the whole tree as mmdb-tool verify does
// and decodes every record it reaches, reading every entry of its names maps, which
// are read only when asked for: a map a lookup accepted must read whole. Reads stay
// inside the input: ASan catches any other, and libFuzzer any hang.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/mmdb/reader.h"
#include "lib/mmdb/tree_check.h"
#include "models/asn_record.h"
#include "models/geo_record.h"

namespace {

// Reads each entry the way the reports and the template do; the decoder checked every
// entry, so each map reads whole.
std::size_t read_names(const korvel::models::GeoRecord& geo) {
  std::size_t bytes = geo.Country.Names.get("en").size() + geo.City.Names.get("en").size();
  for (const mmdb::Names* names : {&geo.Country.Names, &geo.City.Names}) {
    for (const auto& [language, name] : *names) bytes += language.size() + name.size();
    if (!names->whole()) __builtin_trap();
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so a read past the end is a heap overflow.
  std::vector<std::uint8_t> bytes(data, data + size);
  auto reader = mmdb::Reader::from_bytes(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  if (!reader) return 0;
  static const char* const addresses[] = {"1.2.3.4",
                                          "0.0.0.0",
                                          "255.255.255.255",
                                          "198.51.100.7",
                                          "::",
                                          "2001:db8::1",
                                          "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};
  for (const char* text : addresses) {
    const auto address = netaddr::parse_address(text);
    korvel::models::GeoRecord geo;
    korvel::models::ASNRecord asn;
    if ((*reader)->lookup(address, geo)) (void)read_names(geo);
    (void)(*reader)->lookup(address, asn);
    (void)(*reader)->lookup_value(address);
  }
  for (const std::size_t offset : mmdb::check_tree(**reader, 4).data_offsets) {
    korvel::models::GeoRecord geo;
    if ((*reader)->decode(offset, geo)) (void)read_names(geo);
  }
  return 0;
}
