// mmdb-tool: writes MaxMind DB files (test fixtures, an ASN database from CSV data),
// looks addresses up in them and verifies them before they are put in place.
//   mmdb-tool fixture <name> <out>
//   mmdb-tool asn-from-csv <out> <csv>...
//   mmdb-tool lookup <database> <address>...
//   mmdb-tool verify <database> [--type City|ASN]
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "lib/mmdb/fixtures.h"
#include "lib/mmdb/reader.h"
#include "lib/mmdb/writer.h"
#include "tools/asn_csv.h"
#include "tools/ranges.h"
#include "tools/verify.h"

namespace {

int usage() {
  std::cerr << "usage: mmdb-tool fixture <name> <out>\n"
               "       mmdb-tool asn-from-csv <out> <csv>...\n"
               "       mmdb-tool lookup <database> <address>...\n"
               "       mmdb-tool verify <database> [--type City|ASN]\n"
               "fixtures:";
  for (auto name : mmdb::fixture_names()) std::cerr << ' ' << name;
  std::cerr << '\n';
  return 2;
}

// Writes through a temporary file and a rename, so `path` is whole or absent.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

int fixture(const std::string& name, const std::string& out) {
  auto bytes = mmdb::make_fixture(name);
  if (!bytes) {
    std::cerr << "mmdb-tool: unknown fixture " << name << '\n';
    return usage();
  }
  if (!write_file(out, *bytes)) return std::cerr << "mmdb-tool: cannot write " << out << '\n', 1;
  return 0;
}

int asn_from_csv(const std::string& out, const std::vector<std::string>& inputs) {
  mmdb::WriterOptions options;
  options.ip_version = 6;
  options.record_size = 0;
  options.database_type = "GeoLite2-ASN";
  options.languages = {"en"};
  options.description = {{"en", "ASN database built from the ip-location-db asn CSV data"}};
  options.build_epoch = static_cast<std::uint64_t>(std::time(nullptr));
  mmdb::Writer writer(options);
  std::size_t rows = 0;
  for (const auto& input : inputs) {
    std::ifstream in(input);
    if (!in) return std::cerr << "mmdb-tool: cannot read " << input << '\n', 1;
    std::string line;
    for (std::size_t n = 1; std::getline(in, line); ++n) {
      if (line.empty()) continue;
      auto row = korvel::tools::parse_asn_row(line);
      auto networks = row ? korvel::tools::range_to_networks(row->first, row->last) : std::vector<mmdb::Network>{};
      if (networks.empty()) return std::cerr << "mmdb-tool: " << input << ':' << n << ": not a range row\n", 1;
      const mmdb::Value value = mmdb::Value::Map{{"autonomous_system_number", row->number},
                                                 {"autonomous_system_organization", row->organization}};
      for (const auto& network : networks)
        if (auto ok = writer.insert(network, value); !ok)
          return std::cerr << "mmdb-tool: " << ok.error().message << '\n', 1;
      ++rows;
    }
  }
  auto bytes = writer.serialize();
  if (!bytes) return std::cerr << "mmdb-tool: " << bytes.error().message << '\n', 1;
  if (!write_file(out, *bytes)) return std::cerr << "mmdb-tool: cannot write " << out << '\n', 1;
  std::cerr << "mmdb-tool: " << rows << " ranges written to " << out << '\n';
  return 0;
}

void print(const mmdb::Value& v) {
  if (const auto* m = std::get_if<mmdb::Value::Map>(&v.data)) {
    std::cout << '{';
    for (std::size_t i = 0; i < m->size(); ++i) {
      std::cout << (i ? ", " : "") << (*m)[i].first << ": ";
      print((*m)[i].second);
    }
    std::cout << '}';
  } else if (const auto* a = std::get_if<mmdb::Value::Array>(&v.data)) {
    std::cout << '[';
    for (std::size_t i = 0; i < a->size(); ++i) std::cout << (i ? ", " : ""), print((*a)[i]);
    std::cout << ']';
  } else {
    std::cout << mmdb::describe(v) << " <" << mmdb::type_name(v.type()) << '>';
  }
}

int lookup(const std::string& path, const std::vector<std::string>& addresses) {
  auto db = mmdb::Reader::open(path);
  if (!db) return std::cerr << db.error().message << '\n', 1;
  for (const auto& text : addresses) {
    auto found = (*db)->lookup_value(netaddr::parse_address(text));
    std::cout << text << ": ";
    if (!found)
      std::cout << "error: " << found.error().message;
    else if (!*found)
      std::cout << "no entry";
    else
      print(**found);
    std::cout << '\n';
  }
  return 0;
}

// Exit 0 and one "ok" line on standard output for a sound file; otherwise exit 1 and
// one line per fault on standard error, each beginning with the path.
int verify(const std::string& path, const std::vector<std::string>& options) {
  korvel::tools::Expect expect = korvel::tools::Expect::any;
  if (options.size() == 2 && options[0] == "--type") {
    auto parsed = korvel::tools::parse_expect(options[1]);
    if (!parsed) return std::cerr << "mmdb-tool: --type takes City or ASN, not " << options[1] << '\n', 2;
    expect = *parsed;
  } else if (!options.empty()) {
    return usage();
  }
  const auto verdict = korvel::tools::verify_database(path, expect);
  for (const auto& fault : verdict.faults) std::cerr << path << ": " << fault << '\n';
  if (!verdict.faults.empty()) return 1;
  std::cout << path << ": ok: " << verdict.summary << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "fixture") return fixture(args[1], args[2]);
  if (args.size() >= 3 && args[0] == "asn-from-csv") return asn_from_csv(args[1], {args.begin() + 2, args.end()});
  if (args.size() >= 3 && args[0] == "lookup") return lookup(args[1], {args.begin() + 2, args.end()});
  if (args.size() >= 2 && args[0] == "verify") return verify(args[1], {args.begin() + 2, args.end()});
  return usage();
}
