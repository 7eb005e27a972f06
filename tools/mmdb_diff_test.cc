// Differential test: our reader against libmaxminddb on the real databases in data/.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "lib/mmdb/reader.h"
#include "models/asn_record.h"
#include "models/geo_record.h"

namespace {

using korvel::models::ASNRecord;
using korvel::models::GeoRecord;

struct Oracle {
  MMDB_s db{};
  bool open = false;
  explicit Oracle(const char* path) { open = MMDB_open(path, MMDB_MODE_MMAP, &db) == MMDB_SUCCESS; }
  ~Oracle() {
    if (open) MMDB_close(&db);
  }

  // The entry for `a` and the prefix length of its network in `a`'s own family.
  MMDB_lookup_result_s lookup(const netaddr::Address& a, unsigned& prefix) {
    sockaddr_storage ss{};
    int error = 0;
    if (netaddr::has_ipv4_form(a)) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      std::memcpy(&in->sin_addr, a.bytes.data() + 12, 4);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      std::memcpy(&in6->sin6_addr, a.bytes.data(), 16);
    }
    auto r = MMDB_lookup_sockaddr(&db, reinterpret_cast<sockaddr*>(&ss), &error);
    EXPECT_EQ(error, MMDB_SUCCESS);
    prefix = r.netmask;
    if (netaddr::has_ipv4_form(a) && db.metadata.ip_version == 6) prefix = prefix >= 96 ? prefix - 96 : 0;
    return r;
  }
};

MMDB_entry_data_s get(MMDB_entry_s& entry, std::initializer_list<const char*> path) {
  std::vector<const char*> p(path);
  p.push_back(nullptr);
  MMDB_entry_data_s data{};
  const int status = MMDB_aget_value(&entry, &data, p.data());
  if (status != MMDB_SUCCESS) data.has_data = false;
  return data;
}

std::string_view text(MMDB_entry_s& entry, std::initializer_list<const char*> path) {
  auto d = get(entry, path);
  if (!d.has_data) return {};
  EXPECT_EQ(d.type, MMDB_DATA_TYPE_UTF8_STRING);
  return {d.utf8_string, d.data_size};
}

double number(MMDB_entry_s& entry, std::initializer_list<const char*> path) {
  auto d = get(entry, path);
  return d.has_data ? d.double_value : 0;
}

// Every language of the oracle's map is in ours with the same name, and no other.
void expect_names(MMDB_entry_s& entry, const char* record, const mmdb::Names& names) {
  auto map = get(entry, {record, "names"});
  EXPECT_EQ(map.has_data ? map.data_size : 0u, names.size()) << record;
  for (const auto& [lang, name] : names) {
    const std::string key(lang);
    EXPECT_EQ(text(entry, {record, "names", key.c_str()}), name) << record << " " << lang;
  }
}

// The address with the bits past `prefix` (counted in its family) cleared.
netaddr::Address first_of(netaddr::Address a, unsigned prefix) {
  const unsigned from = (netaddr::has_ipv4_form(a) ? 96 : 0) + prefix;
  for (unsigned i = from; i < 128; ++i) a.bytes[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
  return a;
}

std::vector<netaddr::Address> sample_addresses(std::size_t count) {
  std::mt19937_64 rng(20240521);
  std::vector<netaddr::Address> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t hi = rng(), lo = rng();
    netaddr::Address a;
    if (i % 3 != 2) {
      a = netaddr::ipv4_address(std::uint8_t(lo >> 24), std::uint8_t(lo >> 16), std::uint8_t(lo >> 8),
                                std::uint8_t(lo));
    } else {
      // Mostly global unicast (2000::/3), where the entries are.
      for (int b = 0; b < 8; ++b)
        a.bytes[b] = std::uint8_t(hi >> (56 - 8 * b)), a.bytes[8 + b] = std::uint8_t(lo >> (56 - 8 * b));
      if (i % 9 != 8) a.bytes[0] = static_cast<std::uint8_t>(0x20 | (a.bytes[0] & 0x1f));
    }
    out.push_back(a);
  }
  return out;
}

template <class Record, class Compare>
void run(const char* path, Compare compare) {
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " not fetched (scripts/fetch-data)";
  auto ours = mmdb::Reader::open(path);
  ASSERT_TRUE(ours) << ours.error().message;
  Oracle oracle(path);
  ASSERT_TRUE(oracle.open);
  std::size_t checked = 0, found = 0;
  auto check = [&](const netaddr::Address& a, unsigned& prefix) -> bool {
    Record record;
    auto r = (*ours)->lookup(a, record);
    if (!r) {
      ADD_FAILURE() << netaddr::to_string(a) << ": " << r.error().message;
      return false;
    }
    auto result = oracle.lookup(a, prefix);
    ++checked;
    if (!result.found_entry) {
      EXPECT_EQ((*ours)->find(a).value(), std::nullopt) << netaddr::to_string(a);
      return false;
    }
    ++found;
    SCOPED_TRACE(netaddr::to_string(a));
    compare(result.entry, record);
    return true;
  };
  for (const auto& a : sample_addresses(90000)) {
    unsigned prefix = 0;
    if (check(a, prefix) && checked < 200000) {
      unsigned again = 0;
      check(first_of(a, prefix), again);  // the first address of the network found
    }
    if (testing::Test::HasFailure()) return;
  }
  testing::Test::RecordProperty("checked", static_cast<int>(checked));
  testing::Test::RecordProperty("found", static_cast<int>(found));
  EXPECT_GE(checked, 100000u);
  EXPECT_GT(found, checked / 4);
}

TEST(MmdbDifferential, CityRecordsMatchLibmaxminddb) {
  run<GeoRecord>("data/GeoLite2-City.mmdb", [](MMDB_entry_s& e, const GeoRecord& r) {
    EXPECT_EQ(r.Country.ISOCode, text(e, {"country", "iso_code"}));
    expect_names(e, "country", r.Country.Names);
    expect_names(e, "city", r.City.Names);
    EXPECT_EQ(r.Location.Latitude, number(e, {"location", "latitude"}));
    EXPECT_EQ(r.Location.Longitude, number(e, {"location", "longitude"}));
    EXPECT_EQ(r.Location.TimeZone, text(e, {"location", "time_zone"}));
    EXPECT_EQ(r.Postal.Code, text(e, {"postal", "code"}));
  });
}

TEST(MmdbDifferential, ASNRecordsMatchLibmaxminddb) {
  run<ASNRecord>("data/GeoLite2-ASN.mmdb", [](MMDB_entry_s& e, const ASNRecord& r) {
    auto n = get(e, {"autonomous_system_number"});
    EXPECT_EQ(r.AutonomousSystemNumber, n.has_data ? n.uint32 : 0u);
    EXPECT_EQ(r.AutonomousSystemOrganization, text(e, {"autonomous_system_organization"}));
  });
}

}  // namespace
