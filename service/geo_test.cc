#include "service/geo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include "lib/base/allocation_count.h"
#include "lib/mmdb/fixtures.h"
#include "lib/mmdb/writer.h"
#include "models/databases.h"

namespace korvel::service {
namespace {

std::string fixture_file(const std::string& name) { return mmdb::write_fixture_file(name, *mmdb::make_fixture(name)); }

// The databases the lookups read, as main's App holds them.
models::Databases databases;
Lookups lookups{databases};

// Opens the two databases quietly (a reload after the first); each test names its pair.
void use(const std::string& city, const std::string& asn) {
  const std::string city_path = fixture_file(city), asn_path = fixture_file(asn);
  testing::internal::CaptureStderr();
  databases.Setup(city_path, asn_path);
  (void)testing::internal::GetCapturedStderr();
  std::filesystem::remove(city_path);  // the mappings keep the data
  std::filesystem::remove(asn_path);
}

// What the log facility printed while `f` ran, without dates and times.
template <class F>
std::string logged(F f) {
  testing::internal::CaptureStderr();
  f();
  std::string out = testing::internal::GetCapturedStderr(), messages;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    messages += out.substr(at + 20, end - at - 20) + "\n";  // "YYYY/MM/DD HH:MM:SS "
    at = end + 1;
  }
  return messages;
}

TEST(Geo, LooksUpBothRecords) {
  use("city", "asn");
  const struct {
    const char* ip;
    const char *iso, *country_en, *city_en, *tz, *postal;
    double lat, lon;
    std::uint64_t asn;
    const char* org;
  } cases[] = {
      {"198.51.100.7", "DE", "Germany", "Berlin", "Europe/Berlin", "10115", 52.5, 13.4, 64500, "Example & Co"},
      {"::ffff:198.51.100.7", "DE", "Germany", "Berlin", "Europe/Berlin", "10115", 52.5, 13.4, 64500, "Example & Co"},
      {"203.0.113.255", "ES", "Spain", "Madrid", "Europe/Madrid", "28001", 40.4165, -3.7038, 64500, "Example Networks"},
      {"2001:db8:1234::1", "JP", "Japan", "Tokyo", "Asia/Tokyo", "100-0001", 35.6895, 139.6917, 64501,
       "Example <IPv6> \"Net\""},
      {"192.0.2.1", "FR", "", "", "Europe/Paris", "", 0.0000001, 0, 64502, "Paris Net"},
      {"10.0.0.1", "", "", "", "", "", 0, 0, 0, ""},  // no entry: zeroed records
      {"2001:db9::1", "", "", "", "", "", 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    Geo geo(lookups, c.ip);
    std::optional<models::GeoRecord> city;
    std::optional<models::ASNRecord> asn;
    EXPECT_EQ(logged([&] {
                asn = geo.LookUpASN();
                city = geo.LookUpCity();
              }),
              "");
    ASSERT_TRUE(city && asn);
    EXPECT_EQ(city->Country.ISOCode, c.iso);
    EXPECT_EQ(city->Country.Names.get("en"), c.country_en);
    EXPECT_EQ(city->City.Names.get("en"), c.city_en);
    EXPECT_EQ(city->Location.TimeZone, c.tz);
    EXPECT_EQ(city->Postal.Code, c.postal);
    EXPECT_EQ(city->Location.Latitude, c.lat);
    EXPECT_EQ(city->Location.Longitude, c.lon);
    EXPECT_EQ(asn->AutonomousSystemNumber, c.asn);
    EXPECT_EQ(asn->AutonomousSystemOrganization, c.org);
  }
  auto paris = Geo(lookups, "192.0.2.1").LookUpCity();
  EXPECT_EQ(paris->Country.Names.get("fr"), "France");  // the other languages stay
  EXPECT_EQ(paris->City.Names.get("fr"), "Paris");
}

TEST(Geo, AnAddressThatDoesNotParseLogsEachLookup) {
  use("city", "asn");
  for (const char* text : {"010.0.0.1", "fe80::1%eth0", "1.2.3.4:80", ""}) {
    Geo geo(lookups, text);
    EXPECT_FALSE(geo.address()) << text;
    std::optional<models::GeoRecord> city;
    std::optional<models::ASNRecord> asn;
    EXPECT_EQ(logged([&] {
                asn = geo.LookUpASN();
                city = geo.LookUpCity();
              }),
              "IP passed to Lookup cannot be nil\nIP passed to Lookup cannot be nil\n")
        << text;
    EXPECT_FALSE(city);
    EXPECT_FALSE(asn);
  }
}

TEST(Geo, ALookupFailureGivesNoRecordAndOneLine) {
  use("city", "asn");
  std::optional<models::GeoRecord> city;
  EXPECT_EQ(logged([&] { city = Geo(lookups, "100.64.1.1").LookUpCity(); }),
            "maxminddb: cannot unmarshal north (string) into type float64\n");
  EXPECT_FALSE(city);
  city = Geo(lookups, "100.64.0.1").LookUpCity();
  ASSERT_TRUE(city);
  EXPECT_TRUE(std::isnan(city->Location.Latitude));

  use("city-ipv4", "asn");
  EXPECT_EQ(logged([&] { city = Geo(lookups, "2001:db8::1").LookUpCity(); }),
            "error looking up '2001:db8::1': you attempted to look up an IPv6 address in an IPv4-only database\n");
  EXPECT_FALSE(city);
  EXPECT_EQ(Geo(lookups, "198.51.100.1").LookUpCity()->City.Names.get("en"), "Berlin");
}

// A value that is not a text fails the city lookup with one line, the same line
// wherever the record holds it: the country's ISO code, or any language of the
// country's or the city's names, read by the answer ("en") or not.
TEST(Geo, ANameThatIsNotATextFailsAsAnISOCodeDoes) {
  using mmdb::Value;
  using Map = Value::Map;
  const struct {
    Value value;
    const char* stored;
  } cases[] = {{std::uint32_t{5}, "5 (uint64)"}, {true, "true (bool)"},     {2.5, "2.5 (float64)"},
               {Map{{"a", "b"}}, "map"},         {Value::Array{}, "array"}, {mmdb::Bytes{{1, 2}}, "[1 2] ([]uint8)"}};
  for (const auto& [value, stored] : cases) {
    SCOPED_TRACE(stored);
    mmdb::WriterOptions o;
    o.ip_version = 6;
    o.record_size = 28;
    o.database_type = "GeoLite2-City";
    o.ipv4_aliases = true;
    o.build_epoch = 1;
    mmdb::Writer w(o);
    const std::pair<const char*, Value> entries[] = {
        {"10.0.0.0/24", Map{{"country", Map{{"iso_code", value}, {"names", Map{{"en", "Germany"}}}}}}},
        {"10.0.1.0/24",
         Map{{"country", Map{{"iso_code", "DE"}, {"names", Map{{"de", "Deutschland"}, {"en", value}}}}}}},
        {"10.0.2.0/24", Map{{"city", Map{{"names", Map{{"en", "Berlin"}, {"fr", value}}}}}, {"postal", Map{}}}},
        {"10.0.3.0/24", Map{{"country", Map{{"names", Map{{"ja", value}}}, {"iso_code", "DE"}}}}},
    };
    for (const auto& [network, record] : entries) ASSERT_TRUE(w.insert(*mmdb::parse_network(network), record));
    const std::string city_path = mmdb::write_fixture_file("city-names-type", w.serialize().value());
    const std::string asn_path = fixture_file("asn");
    testing::internal::CaptureStderr();
    databases.Setup(city_path, asn_path);
    (void)testing::internal::GetCapturedStderr();
    std::filesystem::remove(city_path);
    std::filesystem::remove(asn_path);
    std::optional<models::GeoRecord> city;
    const std::string iso_code_line = logged([&] { city = Geo(lookups, "10.0.0.1").LookUpCity(); });
    EXPECT_FALSE(city);
    EXPECT_EQ(iso_code_line, std::string("maxminddb: cannot unmarshal ") + stored + " into type string\n");
    for (const char* ip : {"10.0.1.1", "10.0.2.1", "10.0.3.1"}) {
      EXPECT_EQ(logged([&] { city = Geo(lookups, ip).LookUpCity(); }), iso_code_line) << ip;
      EXPECT_FALSE(city) << ip;
    }
  }
}

TEST(Geo, SwappedDatabasesGiveZeroedRecords) {
  use("asn", "city");
  std::optional<models::GeoRecord> city;
  std::optional<models::ASNRecord> asn;
  EXPECT_EQ(logged([&] {
              city = Geo(lookups, "198.51.100.7").LookUpCity();
              asn = Geo(lookups, "198.51.100.7").LookUpASN();
            }),
            "");
  ASSERT_TRUE(city && asn);
  EXPECT_EQ(city->Country.ISOCode, "");
  EXPECT_TRUE(city->Country.Names.empty());
  EXPECT_EQ(asn->AutonomousSystemNumber, 0u);
  EXPECT_EQ(asn->AutonomousSystemOrganization, "");
}

// Each address of the table twice, through caches of 0, 1 and 64 slots: the same
// records as without a cache; a failure is looked up and logged every time; a
// reload's records replace those kept; a hit allocates nothing.
TEST(Geo, TheLookupCacheGivesWhatTheDatabasesSay) {
  struct Seen {
    std::string city_en, org;
    bool operator==(const Seen&) const = default;
  };
  const auto look = [](const char* ip) {
    const auto city = Geo(lookups, ip).LookUpCity();
    const auto asn = Geo(lookups, ip).LookUpASN();
    return Seen{city ? std::string(city->City.Names.get("en")) : "(failed)",
                asn ? std::string(asn->AutonomousSystemOrganization) : "(failed)"};
  };
  const char* ips[] = {"198.51.100.7", "203.0.113.255", "2001:db8:1234::1", "10.0.0.1", "192.0.2.1", "198.51.100.7"};
  use("city", "asn");
  std::vector<Seen> want;
  for (const char* ip : ips) want.push_back(look(ip));
  for (std::size_t slots : {0, 1, 64}) {
    SCOPED_TRACE(slots);
    lookups.cacheEntries = slots;
    use("city", "asn");
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t i = 0; i < std::size(ips); ++i) EXPECT_EQ(look(ips[i]), want[i]) << ips[i];
    EXPECT_EQ(logged([&] { look("100.64.1.1"); }), "maxminddb: cannot unmarshal north (string) into type float64\n");
    EXPECT_EQ(logged([&] { look("100.64.1.1"); }), "maxminddb: cannot unmarshal north (string) into type float64\n");

    use("asn", "city");  // a reload: what was kept for the first pair is not given
    EXPECT_EQ(look("198.51.100.7"), (Seen{"", ""}));
    use("city", "asn");
    EXPECT_EQ(look("198.51.100.7"), want[0]);
  }
  const netaddr::Address address = *netaddr::parse_address("198.51.100.7");
  const long before = base::allocation_count();
  for (int i = 0; i < 100; ++i) {
    const auto city = Geo(lookups, address).LookUpCity();
    const auto asn = Geo(lookups, address).LookUpASN();
    EXPECT_TRUE(city && asn);
  }
  EXPECT_EQ(base::allocation_count() - before, 0);
  lookups.cacheEntries = 0;
}

}  // namespace
}  // namespace korvel::service
