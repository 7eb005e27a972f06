#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "lib/mmdb/fixtures.h"
#include "tools/asn_csv.h"
#include "tools/ranges.h"
#include "tools/verify.h"

namespace korvel::tools {
namespace {

std::vector<std::string> networks(const char* first, const char* last) {
  std::vector<std::string> out;
  for (const auto& n : range_to_networks(*netaddr::parse_address(first), *netaddr::parse_address(last)))
    out.push_back(netaddr::to_string(n.address) + "/" + std::to_string(n.length));
  return out;
}

TEST(RangeToNetworks, CoversExactlyTheRange) {
  const struct {
    const char *first, *last;
    std::vector<std::string> want;
  } cases[] = {
      {"1.0.0.0", "1.0.0.255", {"1.0.0.0/24"}},
      {"1.2.3.4", "1.2.3.4", {"1.2.3.4/32"}},
      {"1.0.128.0", "1.0.196.255", {"1.0.128.0/18", "1.0.192.0/22", "1.0.196.0/24"}},
      {"10.0.0.1", "10.0.0.6", {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}},
      {"0.0.0.0", "255.255.255.255", {"0.0.0.0/0"}},
      {"255.255.255.254", "255.255.255.255", {"255.255.255.254/31"}},
      {"2001:200::",
       "2001:200:1b9:ffff:ffff:ffff:ffff:ffff",
       {"2001:200::/40", "2001:200:100::/41", "2001:200:180::/43", "2001:200:1a0::/44", "2001:200:1b0::/45",
        "2001:200:1b8::/47"}},
      {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", {"::/0"}},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"}},
      {"1.2.3.5", "1.2.3.4", {}},
      {"1.2.3.4", "::1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(networks(c.first, c.last), c.want) << c.first << " - " << c.last;
}

TEST(ParseAsnRow, ReadsQuotedFields) {
  const struct {
    const char* line;
    bool ok;
    std::uint32_t number;
    const char* organization;
  } cases[] = {
      {"1.0.4.0,1.0.7.255,38803,Gtelecom Pty Ltd", true, 38803, "Gtelecom Pty Ltd"},
      {"1.0.0.0,1.0.0.255,13335,\"Cloudflare, Inc.\"", true, 13335, "Cloudflare, Inc."},
      {"2.26.200.0,2.26.215.255,201907,\"LLC \"\"SPUTNIK\"\"\"\r", true, 201907, "LLC \"SPUTNIK\""},
      {"2001::,2001::ffff,6939,", true, 6939, ""},
      {"1.0.0.0,1.0.0.255,x,Org", false, 0, ""},
      {"1.0.0.0,1.0.0.255,4294967296,Org", false, 0, ""},
      {"1.0.0.0,1.0.0.255,1", false, 0, ""},
      {"1.0.0.0,1.0.0.255,1,\"open", false, 0, ""},
      {"1.0.0,1.0.0.255,1,Org", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto row = parse_asn_row(c.line);
    ASSERT_EQ(row.has_value(), c.ok) << c.line;
    if (!row) continue;
    EXPECT_EQ(row->number, c.number);
    EXPECT_EQ(row->organization, c.organization);
  }
}

std::string fixture_file(const std::string& name) { return mmdb::write_fixture_file(name, *mmdb::make_fixture(name)); }

// The project's own fixtures, sound and broken, against each kind of record.
TEST(Verify, OwnFixturesGetTheirVerdicts) {
  using E = Expect;
  const std::string corrupt = "the MaxMind DB file's search tree is corrupt";
  const struct {
    const char* fixture;
    Expect expect;
    std::vector<std::string> faults;  // empty: sound
  } cases[] = {
      {"city", E::any, {}},
      {"city", E::city, {"data record at offset 622: maxminddb: cannot unmarshal north (string) into type float64"}},
      {"city", E::asn, {"metadata: database type \"GeoLite2-City\" is not an ASN database"}},
      {"city-next", E::city, {}},
      {"city-large", E::city, {}},
      {"city-ipv4", E::city, {}},
      {"asn", E::asn, {}},
      {"asn", E::city, {"metadata: database type \"GeoLite2-ASN\" is not a City database"}},
      {"bad-empty", E::any, {"invalid argument"}},
      {"bad-no-metadata", E::any, {"error opening database: invalid MaxMind DB file"}},
      {"bad-tree-size", E::any, {"the MaxMind DB contains invalid metadata"}},
      {"bad-record-size", E::any, {"unknown record size: 20"}},
      {"bad-metadata-depth", E::any, {"exceeded maximum data structure depth; database is likely corrupt"}},
      {"bad-metadata-end", E::any, {"unexpected end of database"}},
      {"bad-metadata-type", E::any, {"unknown type: 27"}},
      {"bad-invalid-node",
       E::any,
       {"search tree: 0.0.0.0/32: invalid node in search tree",
        "search tree: 0.0.0.1/32: invalid node in search tree"}},
      {"bad-tree-corrupt", E::any, {"search tree: 0.0.0.0/1: " + corrupt, "search tree: 128.0.0.0/1: " + corrupt}},
      {"bad-depth",
       E::any,
       {"data record at offset 0: exceeded maximum data structure depth; database is likely corrupt"}},
      {"bad-unexpected-end", E::any, {"data record at offset 0: unexpected end of database"}},
      {"bad-size-end", E::any, {"data record at offset 0: unexpected end of database"}},
      {"bad-names-entry", E::any, {}},
      {"bad-names-entry",
       E::city,
       {"metadata: database type \"Test\" is not a City database",
        "data record at offset 0: maxminddb: cannot unmarshal 7 (uint64) into type string"}},
      {"bad-unknown-type",
       E::asn,
       {"metadata: database type \"Test\" is not an ASN database", "data record at offset 0: unknown type: 27"}},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    covered.insert(c.fixture);
    const std::string path = fixture_file(c.fixture);
    const Verdict v = verify_database(path, c.expect);
    std::filesystem::remove(path);
    EXPECT_EQ(v.faults, c.faults);
  }
  for (auto name : mmdb::fixture_names()) EXPECT_TRUE(covered.count(std::string(name))) << name << " has no verdict";
}

// A walk that fails everywhere is listed up to the limit, then counted.
TEST(Verify, ManyFaultsOfAStageAreCountedAfterTheLimit) {
  const std::string path = fixture_file("bad-tree-corrupt");
  const Verdict v = verify_database(path, Expect::any, 1);
  std::filesystem::remove(path);
  EXPECT_EQ(v.faults, (std::vector<std::string>{
                          "search tree: 0.0.0.0/1: the MaxMind DB file's search tree is corrupt",
                          "... and 1 more faults in the search tree",
                      }));
}

// MaxMind's own test files (tests/data/maxmind-db): every file of the bad-data set,
// the broken test databases and the sound ones. The verdict is the first fault, or
// "" for a sound file. The run starts in the source root.
TEST(Verify, MaxMindTestFilesGetTheirVerdicts) {
  const std::string corrupt = "the MaxMind DB file's search tree is corrupt";
  const std::string depth = "exceeded maximum data structure depth; database is likely corrupt";
  const std::string end = "unexpected end of database";
  const struct {
    const char* file;
    std::string first_fault;
  } cases[] = {
      // Nodes 1 to 99 are zeros that no lookup reaches: a node count the tree does not have.
      {"libmaxminddb/libmaxminddb-corrupt-search-tree",
       "search tree: 99 of the 100 nodes are not reached from the root"},
      {"libmaxminddb/libmaxminddb-deep-array-nesting", "data record at offset 0: " + depth},
      {"libmaxminddb/libmaxminddb-deep-nesting", "data record at offset 0: " + depth},
      // Sound files that broke a reader's metadata parsing or its date formatting.
      {"libmaxminddb/libmaxminddb-empty-array-last-in-metadata", ""},
      {"libmaxminddb/libmaxminddb-empty-map-last-in-metadata", ""},
      {"libmaxminddb/libmaxminddb-uint64-max-epoch", ""},
      {"libmaxminddb/libmaxminddb-metadata-marker-only", end},
      {"libmaxminddb/libmaxminddb-offset-integer-overflow", end},
      {"libmaxminddb/libmaxminddb-oversized-array", "data record at offset 0: " + end},
      {"libmaxminddb/libmaxminddb-oversized-map", "data record at offset 0: " + end},
      {"libmaxminddb/libmaxminddb-separator-record-max-left", "search tree: 0.0.0.0/1: " + corrupt},
      {"libmaxminddb/libmaxminddb-separator-record-min-left", "search tree: 0.0.0.0/1: " + corrupt},
      {"libmaxminddb/libmaxminddb-separator-record-min-right", "search tree: 128.0.0.0/1: " + corrupt},
      {"maxminddb-golang/cyclic-data-structure", end},
      {"maxminddb-golang/invalid-bytes-length", end},
      {"maxminddb-golang/invalid-data-record-offset", "unknown type: 7"},
      {"maxminddb-golang/invalid-map-key-length", end},
      {"maxminddb-golang/invalid-string-length", end},
      {"maxminddb-golang/metadata-is-an-uint128", end},
      {"maxminddb-golang/unexpected-bytes", "maxminddb: cannot unmarshal [] ([]uint8) into type []string"},
      {"maxminddb-python/bad-unicode-in-map-key", "search tree: 0.0.0.0/3: " + corrupt},
      {"../test-data/GeoIP2-City-Test-Broken-Double-Format",
       "data record at offset 155: the MaxMind DB file's data section contains bad data (double size of 5)"},
      {"../test-data/GeoIP2-City-Test-Invalid-Node-Count", "the MaxMind DB contains invalid metadata"},
      {"../test-data/MaxMind-DB-test-broken-pointers-24", "search tree: 1.1.1.32/32: " + corrupt},
      {"../test-data/MaxMind-DB-test-broken-search-tree-24",
       "search tree: 128.128.128.128/32: invalid node in search tree"},
  };
  const std::filesystem::path root = "tests/data/maxmind-db/bad-data";
  std::set<std::filesystem::path> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = (root / c.file).concat(".mmdb").lexically_normal();
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    covered.insert(path);
    const Verdict v = verify_database(path.string(), Expect::any);
    EXPECT_EQ(v.faults.empty() ? "" : v.faults.front(), c.first_fault);
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    EXPECT_TRUE(covered.count(e.path().lexically_normal())) << e.path() << " has no verdict";
  }
  // Every other test database is sound, and the City and ASN ones hold korvel's records.
  for (const auto& e : std::filesystem::directory_iterator("tests/data/maxmind-db/test-data")) {
    const auto name = e.path().filename().string();
    if (covered.count(e.path().lexically_normal())) continue;
    const Expect expect = name.starts_with("GeoLite2-City") || name.starts_with("GeoIP2-City") ? Expect::city
                          : name.starts_with("GeoLite2-ASN")                                   ? Expect::asn
                                                                                               : Expect::any;
    const Verdict v = verify_database(e.path().string(), expect);
    EXPECT_TRUE(v.faults.empty()) << name << ": " << v.faults.front();
  }
}

}  // namespace
}  // namespace korvel::tools
