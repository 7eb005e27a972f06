#include "models/databases.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/base/grace_period.h"
#include "lib/mmdb/fixtures.h"
#include "models/asn_record.h"
#include "models/geo_record.h"

namespace korvel::models {
namespace {

// Writes fixture `name` (or `bytes`) to a temporary file and returns its path.
std::string fixture_file(const std::string& name, std::optional<std::vector<std::uint8_t>> bytes = std::nullopt) {
  return mmdb::write_fixture_file(name, bytes ? *bytes : *mmdb::make_fixture(name));
}

// The log lines without their "YYYY/MM/DD HH:MM:SS " heads.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = log.find('\n', at);
    EXPECT_NE(end, std::string::npos);
    EXPECT_EQ(log.substr(at + 4, 1) + log.substr(at + 13, 1) + log.substr(at + 19, 1), "/: ");
    out.push_back(log.substr(at + 20, end - at - 20));
    at = end + 1;
  }
  return out;
}

TEST(Databases, ReloadLogsInOrderAndRetiresTheOldHandlesAfterTheGracePeriod) {
  const std::string city = fixture_file("city"), asn = fixture_file("asn");
  int waits = 0;
  base::set_grace_period([&] { ++waits; });
  testing::internal::CaptureStderr();
  Databases dbs;
  dbs.Setup(city, asn);
  const mmdb::Reader* first = dbs.cityDB.get();
  dbs.CloseDBs();
  GeoRecord during;  // between CloseDBs and Setup the old handles still serve
  EXPECT_TRUE(during.LookUp(dbs.cityDB.get(), netaddr::parse_address("198.51.100.1")));
  EXPECT_EQ(during.Country.ISOCode, "DE");
  EXPECT_EQ(waits, 0);
  dbs.Setup(city, asn);
  const std::vector<std::string> want = {
      "Database " + city + " has been loaded", "Database " + asn + " has been loaded", "Closing dbs...",
      "Database " + city + " has been loaded", "Database " + asn + " has been loaded"};
  EXPECT_EQ(messages(testing::internal::GetCapturedStderr()), want);
  EXPECT_EQ(waits, 1);
  EXPECT_NE(dbs.cityDB.get(), first);
  ASNRecord after;
  ASSERT_TRUE(after.LookUp(dbs.asnDB.get(), netaddr::parse_address("2001:db8::1")));
  EXPECT_EQ(after.AutonomousSystemNumber, 64501u);
  EXPECT_EQ(after.AutonomousSystemOrganization, "Example <IPv6> \"Net\"");
  base::set_grace_period(nullptr);
  std::filesystem::remove(city);
  std::filesystem::remove(asn);
}

// A reload that keeps serving: a bad file changes nothing, not even the database
// that opened; good files replace both.
TEST(Databases, ReopenPublishesBothOrNeither) {
  const std::string city = fixture_file("city"), asn = fixture_file("asn");
  const std::string truncated = fixture_file("truncated", std::vector<std::uint8_t>{1, 2, 3});
  base::set_grace_period([] {});
  testing::internal::CaptureStderr();
  Databases dbs;
  dbs.Setup(city, asn);
  const mmdb::Reader *old_city = dbs.cityDB.get(), *old_asn = dbs.asnDB.get();
  const std::uint64_t generation = dbs.generation();
  for (const auto& [c, a, named] : {std::tuple{truncated, asn, truncated},
                                    {city, truncated, truncated},
                                    {city, city + ".missing", city + ".missing"}}) {
    auto reopened = dbs.Reopen(c, a);
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error().message.rfind(named + ": ", 0), 0u) << reopened.error().message;
    EXPECT_EQ(dbs.cityDB.get(), old_city);
    EXPECT_EQ(dbs.asnDB.get(), old_asn);
    EXPECT_EQ(dbs.generation(), generation);
  }
  ASSERT_TRUE(dbs.Reopen(city, asn));
  EXPECT_NE(dbs.cityDB.get(), old_city);
  EXPECT_NE(dbs.asnDB.get(), old_asn);
  EXPECT_GT(dbs.generation(), generation);
  const std::vector<std::string> want = {
      "Database " + city + " has been loaded", "Database " + asn + " has been loaded",
      "Database " + city + " has been loaded", "Database " + asn + " has been loaded"};
  EXPECT_EQ(messages(testing::internal::GetCapturedStderr()), want);  // nothing of the failures: the caller logs them
  base::set_grace_period(nullptr);
  for (const auto& f : {city, asn, truncated}) std::filesystem::remove(f);
}

TEST(Databases, LookupsBeforeSetupFailAsOnAClosedHandle) {
  const Databases dbs;  // no handle was ever set
  GeoRecord geo;
  ASNRecord asn;
  auto g = geo.LookUp(dbs.cityDB.get(), netaddr::parse_address("198.51.100.1"));
  auto a = asn.LookUp(dbs.asnDB.get(), netaddr::parse_address("198.51.100.1"));
  ASSERT_FALSE(g);
  ASSERT_FALSE(a);
  EXPECT_EQ(g.error().message, "cannot call Lookup on a closed database");
  EXPECT_EQ(a.error().message, "cannot call Lookup on a closed database");
  EXPECT_EQ(dbs.generation(), 0u);
}

// A worker's lookup cache is keyed by the generation alone: two instances (or two
// reloads of one) must never share a value.
TEST(Databases, EachSetupGivesAGenerationNoOtherHas) {
  const std::string city = fixture_file("city"), asn = fixture_file("asn");
  testing::internal::CaptureStderr();
  Databases one, two;
  one.Setup(city, asn);
  const std::uint64_t first = one.generation();
  two.Setup(city, asn);
  one.Setup(city, asn);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_NE(first, 0u);
  EXPECT_NE(two.generation(), first);
  EXPECT_NE(one.generation(), first);
  EXPECT_NE(one.generation(), two.generation());
  std::filesystem::remove(city);
  std::filesystem::remove(asn);
}

TEST(DatabasesDeathTest, AnOpenFailureLogsTheReasonAndExits) {
  const std::string empty = fixture_file("empty", std::vector<std::uint8_t>{});
  const std::string asn = fixture_file("asn");
  const std::string missing = "no/such/city.mmdb";
  EXPECT_EXIT(openMMDB(empty), testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ invalid argument\n$");
  // The ASN database is never tried after the city database failed.
  EXPECT_EXIT(Databases().Setup(missing, asn), testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ open no/such/city.mmdb: no such file or directory\n$");
  EXPECT_EXIT(Databases().Setup(asn, empty), testing::ExitedWithCode(1), "has been loaded\n.* invalid argument\n$");
  std::filesystem::remove(empty);
  std::filesystem::remove(asn);
}

TEST(DatabasesDeathTest, AtShutdownTheRetiredHandlesAreClosedWhenTheOwnerGoes) {
  const std::string city = fixture_file("city"), asn = fixture_file("asn");
  EXPECT_EXIT(
      {
        {
          Databases dbs;
          dbs.Setup(city, asn);
          dbs.CloseDBs();
        }  // the end of main's App: the handles are closed and freed
        std::exit(0);
      },
      testing::ExitedWithCode(0), "Closing dbs...\n$");
  std::filesystem::remove(city);
  std::filesystem::remove(asn);
}

// Readers look up without pause while the main thread reloads; the grace period waits
// for every reader to leave the lookup it was in. No lookup may fail, see a closed
// handle or read unmapped memory (which would crash, or race under TSan).
TEST(Databases, LookupsDuringReloadsNeverSeeAClosedHandle) {
  const std::string city = fixture_file("city"), asn = fixture_file("asn");
  testing::internal::CaptureStderr();
  Databases dbs;
  dbs.Setup(city, asn);
  constexpr int readers = 4;
  std::vector<std::atomic<unsigned>> epoch(readers);
  base::set_grace_period([&] {
    for (auto& e : epoch) {
      const unsigned seen = e.load();
      while (seen % 2 == 1 && e.load() == seen) std::this_thread::yield();
    }
  });
  std::atomic<bool> stop{false};
  std::atomic<long> lookups{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i)
    threads.emplace_back([&, i] {
      const auto address = netaddr::parse_address(i % 2 ? "198.51.100.7" : "2001:db8::7");
      while (!stop.load()) {
        epoch[i].fetch_add(1);  // odd: inside a lookup
        GeoRecord geo;
        ASNRecord as;
        const bool ok = geo.LookUp(dbs.cityDB.get(), address) && as.LookUp(dbs.asnDB.get(), address) &&
                        geo.Country.ISOCode == (i % 2 ? "DE" : "JP") &&
                        as.AutonomousSystemNumber == (i % 2 ? 64500u : 64501u);
        epoch[i].fetch_add(1);
        failures.fetch_add(ok ? 0 : 1);
        lookups.fetch_add(1);
      }
    });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  int reloads = 0;
  while (reloads < 2000 && std::chrono::steady_clock::now() < deadline) {
    dbs.CloseDBs();
    dbs.Setup(city, asn);
    ++reloads;
  }
  stop = true;
  for (auto& t : threads) t.join();
  base::set_grace_period(nullptr);
  const auto log = messages(testing::internal::GetCapturedStderr());
  EXPECT_EQ(log.size(), 2u + 3u * static_cast<std::size_t>(reloads));  // no close failure was logged
  EXPECT_GT(reloads, 10);
  EXPECT_GT(lookups.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  std::filesystem::remove(city);
  std::filesystem::remove(asn);
}

}  // namespace
}  // namespace korvel::models
