#include "lib/mmdb/fixtures.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "lib/mmdb/writer.h"

namespace mmdb {
namespace {

using Map = Value::Map;
using Array = Value::Array;
using Bytes8 = std::vector<std::uint8_t>;

Value names(std::initializer_list<std::pair<const char*, const char*>> entries) {
  Map m;
  for (const auto& [lang, name] : entries) m.emplace_back(lang, name);
  return m;
}

Value place(const char* iso, Value country_names, Value city_names, double lat, double lon, const char* tz,
            const char* postal) {
  Map m{{"country", Map{{"iso_code", iso}, {"names", std::move(country_names)}}},
        {"city", Map{{"names", std::move(city_names)}}},
        {"location", Map{{"latitude", lat}, {"longitude", lon}, {"time_zone", tz}}}};
  if (postal) m.emplace_back("postal", Map{{"code", postal}});
  return m;
}

Value berlin() {
  return Map{
      {"country", Map{{"iso_code", "DE"}, {"names", names({{"en", "Germany"}, {"de", "Deutschland"}})}}},
      {"city", Map{{"names", names({{"en", "Berlin"}})}}},
      {"location", Map{{"latitude", 52.5},
                       {"longitude", 13.4},
                       {"time_zone", "Europe/Berlin"},
                       {"accuracy_radius", std::uint16_t{100}}}},
      {"postal", Map{{"code", "10115"}}},
      {"continent", Map{{"code", "EU"}}},
      {"subdivisions", Array{Map{{"iso_code", "BE"}}}},
  };
}

Value asn(std::uint32_t number, const char* organization) {
  return Map{{"autonomous_system_number", number}, {"autonomous_system_organization", organization}};
}

WriterOptions options(unsigned ip_version, unsigned record_size, const char* type) {
  WriterOptions o;
  o.ip_version = ip_version;
  o.record_size = record_size;
  o.database_type = type;
  o.build_epoch = 1700000000;  // fixed, so a fixture's bytes never change
  return o;
}

Bytes8 write(WriterOptions options, std::initializer_list<std::pair<const char*, Value>> entries) {
  Writer w(std::move(options));
  for (const auto& [network, value] : entries) (void)w.insert(*parse_network(network), value);
  return w.serialize().value();
}

Bytes8 city() {
  WriterOptions o = options(6, 28, "GeoLite2-City");
  o.languages = {"de", "en", "es", "fr", "ja"};
  o.description = {{"en", "korvel test city database"}};
  o.ipv4_aliases = true;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return write(o, {
                      {"198.51.100.0/24", berlin()},
                      {"203.0.113.0/24", place("ES", names({{"en", "Spain"}}), names({{"en", "Madrid"}}), 40.4165,
                                               -3.7038, "Europe/Madrid", "28001")},
                      {"192.0.2.0/24", place("FR", names({{"fr", "France"}}), names({{"fr", "Paris"}}), 0.0000001, 0,
                                             "Europe/Paris", nullptr)},
                      {"2001:db8::/32", place("JP", names({{"en", "Japan"}}), names({{"en", "Tokyo"}}), 35.6895,
                                              139.6917, "Asia/Tokyo", "100-0001")},
                      {"100.64.0.0/24", Map{{"location", Map{{"latitude", nan}, {"longitude", 0.0}}}}},
                      {"100.64.1.0/24", Map{{"location", Map{{"latitude", "north"}}}}},
                  });
}

// A later edition of `city`: other places for the same networks, every value of the
// type korvel's records take.
Bytes8 city_next() {
  WriterOptions o = options(6, 28, "GeoLite2-City");
  o.languages = {"en"};
  o.description = {{"en", "korvel test city database, next edition"}};
  o.ipv4_aliases = true;
  return write(o, {
                      {"198.51.100.0/24", place("DE", names({{"en", "Germany"}}), names({{"en", "Hamburg"}}), 53.55,
                                                9.99, "Europe/Berlin", "20095")},
                      {"203.0.113.0/24", place("ES", names({{"en", "Spain"}}), names({{"en", "Barcelona"}}), 41.39,
                                               2.17, "Europe/Madrid", "08001")},
                      {"2001:db8::/32", place("JP", names({{"en", "Japan"}}), names({{"en", "Osaka"}}), 34.69, 135.5,
                                              "Asia/Tokyo", "530-0001")},
                  });
}

// Larger than 2 MiB, so a copy of it is offered huge pages and a cut to 1 MiB loses
// its metadata: Berlin and Madrid as in `city`, and 10.a.b.0/24 in 40,000 towns of their
// own, every value of the type korvel's records take.
Bytes8 city_large() {
  WriterOptions o = options(6, 28, "GeoLite2-City");
  o.languages = {"en"};
  o.description = {{"en", "korvel test city database, large"}};
  Writer w(o);
  (void)w.insert(*parse_network("198.51.100.0/24"), berlin());
  (void)w.insert(*parse_network("203.0.113.0/24"), place("ES", names({{"en", "Spain"}}), names({{"en", "Madrid"}}),
                                                         40.4165, -3.7038, "Europe/Madrid", "28001"));
  for (unsigned n = 0; n < 40000; ++n) {
    const std::string town = "Town " + std::to_string(n);
    const std::string network = "10." + std::to_string(n >> 8) + "." + std::to_string(n & 255) + ".0/24";
    (void)w.insert(*parse_network(network), place("XX", names({{"en", "Testland"}}), names({{"en", town.c_str()}}),
                                                  n / 1000.0, -(n / 1000.0), "Etc/UTC", town.c_str() + 5));
  }
  return w.serialize().value();
}

Bytes8 asn_db() {
  WriterOptions o = options(6, 24, "GeoLite2-ASN");
  o.description = {{"en", "korvel test ASN database"}};
  return write(o, {
                      {"198.51.100.0/24", asn(64500, "Example & Co")},
                      {"203.0.113.0/24", asn(64500, "Example Networks")},
                      {"2001:db8::/32", asn(64501, "Example <IPv6> \"Net\"")},
                      {"192.0.2.0/24", asn(64502, "Paris Net")},
                  });
}

WriterOptions ipv4_options() { return options(4, 24, "Test"); }

Bytes8 city_ipv4() {
  WriterOptions o = ipv4_options();
  o.database_type = "GeoLite2-City";
  return write(o, {{"198.51.100.0/24", berlin()}});
}

void set_entry(Value& map, const char* key, Value v) {
  for (auto& [k, old] : std::get<Map>(map.data))
    if (k == key) old = std::move(v);
}

// A sound city-ipv4 file whose metadata entry `key` says `v` instead.
Bytes8 with_metadata(const char* key, Value v) {
  Writer w(ipv4_options());
  (void)w.insert(*parse_network("198.51.100.0/24"), berlin());
  Sections s = w.build().value();
  Value m = w.metadata(s.node_count);
  set_entry(m, key, std::move(v));
  return assemble(s.tree, s.data, encode(m));
}

// An IPv4 file (record size 24) whose entry for 1.2.3.0/24 is the data `record`.
Bytes8 with_record(const Bytes8& record) {
  WriterOptions o = ipv4_options();
  o.pointers = false;
  Writer w(o);
  (void)w.insert(*parse_network("1.2.3.0/24"), Value(std::uint32_t{0}));  // placed at offset 0
  Sections s = w.build().value();
  return assemble(s.tree, record, s.metadata);
}

// A one-node IPv4 tree whose two records both hold `record`.
Bytes8 one_node(std::uint32_t record) {
  Writer w(ipv4_options());
  Bytes8 tree;
  for (int i = 0; i < 2; ++i)
    tree.insert(tree.end(), {std::uint8_t(record >> 16), std::uint8_t(record >> 8), std::uint8_t(record)});
  return assemble(tree, Bytes8{0xe0}, encode(w.metadata(1)));  // data: an empty map
}

// 600 pointers, each to the next, then an empty map: deeper than the reader allows.
Bytes8 pointer_chain() {
  Bytes8 out;
  for (std::uint64_t i = 1; i <= 600; ++i) encode_pointer(out, 2 * i);
  out.push_back(0xe0);
  return out;
}

const Bytes8 unknown_type = {0x00, 0x14};  // extended type 7 + 20 = 27

Bytes8 truncated_string_key() {
  Bytes8 out;
  encode_control(out, Type::Map, 1);
  encode_control(out, Type::String, 20);
  out.insert(out.end(), {'c', 'i'});
  return out;
}

// A string whose size takes one more byte (size 29 and up) that the data section ends
// before: the metadata marker follows, and read as a size it would point past the end.
const Bytes8 cut_size = {0x5d};

Bytes8 cut_metadata() {
  Bytes8 m = encode(Writer(ipv4_options()).metadata(1));
  m.resize(m.size() / 2);
  return assemble(Bytes8(6, 0), Bytes8{0xe0}, m);
}

// A city record whose names map holds a number where a name belongs, after the name a
// report reads: a lookup fails on it all the same.
Bytes8 names_not_text() {
  return with_record(encode(Map{{"city", Map{{"names", Map{{"de", "B"}, {"en", std::uint32_t{7}}}}}}}));
}

struct Entry {
  std::string_view name;
  Bytes8 (*make)();
};

constexpr Entry catalogue[] = {
    {"city", city},
    {"city-next", city_next},
    {"city-large", city_large},
    {"asn", asn_db},
    {"city-ipv4", city_ipv4},
    {"bad-empty", [] { return Bytes8{}; }},
    {"bad-no-metadata", [] { return Bytes8(64, 0); }},
    {"bad-tree-size", [] { return with_metadata("node_count", std::uint32_t{1000000}); }},
    {"bad-record-size", [] { return with_metadata("record_size", std::uint16_t{20}); }},
    {"bad-metadata-depth", [] { return assemble(Bytes8(6, 0), Bytes8{0xe0}, pointer_chain()); }},
    {"bad-metadata-end", cut_metadata},
    {"bad-metadata-type", [] { return assemble(Bytes8(6, 0), Bytes8{0xe0}, unknown_type); }},
    {"bad-invalid-node", [] { return one_node(0); }},
    {"bad-tree-corrupt", [] { return one_node(1 + 16 + 100); }},
    {"bad-depth", [] { return with_record(pointer_chain()); }},
    {"bad-unexpected-end", [] { return with_record(truncated_string_key()); }},
    {"bad-unknown-type", [] { return with_record(unknown_type); }},
    {"bad-size-end", [] { return with_record(cut_size); }},
    {"bad-names-entry", names_not_text},
};

}  // namespace

std::span<const std::string_view> fixture_names() {
  static const auto names = [] {
    std::vector<std::string_view> out;
    for (const Entry& e : catalogue) out.push_back(e.name);
    return out;
  }();
  return names;
}

std::optional<std::vector<std::uint8_t>> make_fixture(std::string_view name) {
  for (const Entry& e : catalogue)
    if (e.name == name) return e.make();
  return std::nullopt;
}

std::string write_fixture_file(std::string_view name, const std::vector<std::uint8_t>& bytes) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("korvel_fixture_" + std::to_string(::getpid()) + "_" + std::string(name) + ".mmdb");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

}  // namespace mmdb
