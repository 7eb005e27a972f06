#include "lib/mmdb/reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "lib/mmdb/fixtures.h"
#include "lib/mmdb/writer.h"

namespace {

using mmdb::Value;

// The fields a city lookup fills, in the layout GeoLite2 uses.
struct Country {
  std::string_view iso_code;
  mmdb::Names names;
  static constexpr auto mmdb_table() {
    return mmdb::table("test.Country", mmdb::field("iso_code", &Country::iso_code),
                       mmdb::field("names", &Country::names));
  }
};
struct Location {
  double latitude = 0, longitude = 0;
  static constexpr auto mmdb_table() {
    return mmdb::table("test.Location", mmdb::field("latitude", &Location::latitude),
                       mmdb::field("longitude", &Location::longitude));
  }
};
struct City {
  Country country;
  Location location;
  static constexpr auto mmdb_table() {
    return mmdb::table("test.City", mmdb::field("country", &City::country), mmdb::field("location", &City::location));
  }
};
struct Asn {
  std::uint64_t number = 0;
  std::string_view organization;
  static constexpr auto mmdb_table() {
    return mmdb::table("test.Asn", mmdb::field("autonomous_system_number", &Asn::number),
                       mmdb::field("autonomous_system_organization", &Asn::organization));
  }
};

std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("mmdb_reader_test_" + std::to_string(getpid()) + "_" + name))
      .string();
}

std::string write_temp(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const std::string path = temp_path(name);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::unique_ptr<mmdb::Reader> open_fixture(const std::string& name) {
  const std::string path = write_temp(name, *mmdb::make_fixture(name));
  auto r = mmdb::Reader::open(path);
  std::filesystem::remove(path);  // the handle keeps its own copy
  EXPECT_TRUE(r) << name << ": " << r.error().message;
  return r ? std::move(*r) : nullptr;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

TEST(Reader, EachBrokenFileFailsWithItsMessageAtItsStage) {
  const struct {
    const char* fixture;
    bool at_open;
    const char* message;
  } cases[] = {
      {"bad-empty", true, "invalid argument"},
      {"bad-no-metadata", true, "error opening database: invalid MaxMind DB file"},
      {"bad-tree-size", true, "the MaxMind DB contains invalid metadata"},
      {"bad-record-size", true, "unknown record size: 20"},
      {"bad-metadata-depth", true, "exceeded maximum data structure depth; database is likely corrupt"},
      {"bad-metadata-end", true, "unexpected end of database"},
      {"bad-metadata-type", true, "unknown type: 27"},
      {"bad-invalid-node", false, "invalid node in search tree"},
      {"bad-tree-corrupt", false, "the MaxMind DB file's search tree is corrupt"},
      {"bad-depth", false, "exceeded maximum data structure depth; database is likely corrupt"},
      {"bad-unexpected-end", false, "unexpected end of database"},
      {"bad-unknown-type", false, "unknown type: 27"},
      {"bad-size-end", false, "unexpected end of database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string path = write_temp(c.fixture, *mmdb::make_fixture(c.fixture));
    auto r = mmdb::Reader::open(path);
    std::filesystem::remove(path);
    if (c.at_open) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    City city;
    auto typed = (*r)->lookup(netaddr::parse_address("1.2.3.4"), city);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message, c.message);
    auto generic = (*r)->lookup_value(netaddr::parse_address("1.2.3.4"));
    ASSERT_FALSE(generic);
    EXPECT_EQ(generic.error().message, c.message);
  }
}

TEST(Reader, OpenFailuresNameThePathAndTheSystemReason) {
  auto missing = mmdb::Reader::open("no/such/dir/x.mmdb");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open no/such/dir/x.mmdb: no such file or directory");
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST(Reader, CopiesTheFileAndClosesItsDescriptor) {
  const std::string path = write_temp("fd", *mmdb::make_fixture("asn"));
  const std::size_t before = open_descriptors();
  auto r = mmdb::Reader::open(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(open_descriptors(), before);
  std::filesystem::remove(path);
  Asn asn;
  ASSERT_TRUE((*r)->lookup(netaddr::parse_address("192.0.2.1"), asn));
  EXPECT_EQ(asn.organization, "Paris Net");
  EXPECT_EQ((*r)->metadata().database_type, "GeoLite2-ASN");
  EXPECT_EQ((*r)->metadata().record_size, 24u);
}

// Whatever happens to the file after open() (the ways an operator replaces a database
// in place), the handle answers from the bytes it read, and nothing faults.
TEST(Reader, NothingDoneToTheFileAfterOpenReachesTheHandle) {
  const auto city = *mmdb::make_fixture("city");
  const auto asn = *mmdb::make_fixture("asn");
  const auto overwrite = [&](const std::string& p) {  // cp/curl -o: in place, same inode
    std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out)
        .write(reinterpret_cast<const char*>(asn.data()), static_cast<std::streamsize>(asn.size()));
  };
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"overwritten in place", overwrite},
      {"truncated to half", [&](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), city.size() / 2), 0); }},
      {"truncated to 0", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }},
      {"removed", [](const std::string& p) { std::filesystem::remove(p); }},
      {"replaced by a directory",
       [](const std::string& p) { std::filesystem::remove(p), std::filesystem::create_directory(p); }},
  };
  // The copy in anonymous memory, and the one kept as an unnamed file in a folder.
  const std::string folder = temp_path("copies");
  std::filesystem::create_directory(folder);
  for (const auto& c : cases)
    for (const std::string& copy_folder : {std::string(), folder}) {
      SCOPED_TRACE(c.name + std::string(copy_folder.empty() ? " (in memory)" : " (in a folder)"));
      const std::string path = write_temp("changed", city);
      auto r = mmdb::Reader::open(path, copy_folder);
      ASSERT_TRUE(r) << r.error().message;
      c.change(path);
      City berlin;
      ASSERT_TRUE((*r)->lookup(netaddr::parse_address("198.51.100.1"), berlin));
      EXPECT_EQ(berlin.country.iso_code, "DE");
      EXPECT_EQ((*r)->metadata().database_type, "GeoLite2-City");
      std::filesystem::remove_all(path);
    }
  EXPECT_TRUE(std::filesystem::is_empty(folder));  // the copies there have no name
  std::filesystem::remove(folder);
}

TEST(Reader, FilesThatAreNotDatabasesFailAtOnceWithTheirReason) {
  const std::string dir = temp_path("dir"), fifo = temp_path("fifo");
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* message;
  } cases[] = {
      {dir, "no such device"},     // what mapping it used to say
      {fifo, "invalid argument"},  // opened without waiting for a writer; nothing to read
      {"/dev/null", "invalid argument"},
  };
  for (const auto& c : cases) {
    auto r = mmdb::Reader::open(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.message) << c.path;
  }
  std::filesystem::remove(dir);
  std::filesystem::remove(fifo);
}

// A copy of 2 MiB or more starts on a 2 MiB boundary, so huge pages can back it, and
// holds the file byte for byte, also when several threads read its parts.
TEST(FileCopy, LargeCopiesAreAlignedForHugePagesAndExact) {
  std::vector<std::uint8_t> bytes((std::size_t{27} << 20) + 123);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  const std::string path = write_temp("large", bytes);
  const int fd = ::open(path.c_str(), O_RDONLY);
  auto copy = mmdb::FileCopy::read(fd, path);
  ::close(fd);
  std::filesystem::remove(path);
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copy->data()) % (std::size_t{2} << 20), 0u);
  ASSERT_EQ(copy->size(), bytes.size());
  EXPECT_EQ(std::memcmp(copy->data(), bytes.data(), bytes.size()), 0);
  mmdb::FileCopy moved = std::move(*copy);
  EXPECT_EQ(copy->data(), nullptr);
  EXPECT_TRUE(moved.release());
  EXPECT_EQ(moved.data(), nullptr);
  EXPECT_TRUE(moved.release());
}

// Kept in a folder, the copy is exact too (a file shrinking while it is copied is
// copied as far as it went, as the anonymous copy is), and its pages are those of an
// unnamed file there. A folder that cannot take it fails with its own code, which the
// caller can take as a cue to keep the copy in memory.
TEST(FileCopy, ACopyInAFolderIsExactAndAFolderThatCannotTakeItSaysWhy) {
  std::vector<std::uint8_t> bytes((std::size_t{5} << 20) + 77);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 11);
  const std::string path = write_temp("to-folder", bytes), folder = temp_path("folder");
  std::filesystem::create_directory(folder);
  const int fd = ::open(path.c_str(), O_RDONLY);
  auto copy = mmdb::FileCopy::read_into_folder(fd, path, folder);
  ASSERT_TRUE(copy) << copy.error().message;
  ASSERT_EQ(copy->size(), bytes.size());
  EXPECT_EQ(std::memcmp(copy->data(), bytes.data(), bytes.size()), 0);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  std::ifstream maps("/proc/self/maps");
  std::string line, mapped;
  while (std::getline(maps, line))
    if (line.find(folder + "/#") != std::string::npos && line.find("(deleted)") != std::string::npos) mapped = line;
  EXPECT_NE(mapped, "") << "no unnamed file of the folder is mapped";
  EXPECT_TRUE(copy->release());

  const struct {
    std::string folder;
    const char* reason;
  } refusals[] = {
      {folder + "/missing", "no such file or directory"},
      {path, "not a directory"},
  };
  for (const auto& r : refusals) {
    auto refused = mmdb::FileCopy::read_into_folder(fd, path, r.folder);
    ASSERT_FALSE(refused) << r.folder;
    EXPECT_EQ(refused.error().code, mmdb::Errc::copy_folder);
    EXPECT_EQ(refused.error().message, "copy " + path + " to " + r.folder + ": " + r.reason);
  }
  ::close(fd);
  std::filesystem::remove(path);
  std::filesystem::remove(folder);
}

TEST(Reader, LookupRefusals) {
  auto db4 = open_fixture("city-ipv4");
  City city;
  auto v6 = db4->lookup(netaddr::parse_address("2001:db8:0:0:1::1"), city);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message,
            "error looking up '2001:db8::1:0:0:1': you attempted to look up an IPv6 address in an IPv4-only "
            "database");
  EXPECT_EQ(v6.error().code, mmdb::Errc::ipv6_in_ipv4_database);

  auto nil = db4->lookup(std::nullopt, city);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message, "IP passed to Lookup cannot be nil");

  ASSERT_TRUE(db4->close());
  EXPECT_FALSE(db4->is_open());
  auto closed = db4->lookup(netaddr::parse_address("198.51.100.1"), city);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "cannot call Lookup on a closed database");
  EXPECT_TRUE(db4->close());  // closing again is no error
  EXPECT_EQ(db4->lookup(std::nullopt, city).error().message, "cannot call Lookup on a closed database");
}

TEST(Reader, FindsIPv4UnderItsSubtreeInBothTreeKinds) {
  for (const char* fixture : {"city", "city-ipv4"}) {
    SCOPED_TRACE(fixture);
    auto db = open_fixture(fixture);
    City plain, mapped;
    ASSERT_TRUE(db->lookup(netaddr::parse_address("198.51.100.200"), plain));
    ASSERT_TRUE(db->lookup(netaddr::parse_address("::ffff:198.51.100.200"), mapped));
    EXPECT_EQ(plain.country.iso_code, "DE");
    EXPECT_EQ(plain.country.names.get("de"), "Deutschland");
    EXPECT_EQ(plain.location.latitude, 52.5);
    EXPECT_EQ(mapped.country.iso_code, plain.country.iso_code);
    EXPECT_EQ(mapped.country.names, plain.country.names);
  }
  auto db = open_fixture("city");
  // ::/96 is where the IPv4 subtree is; ::ffff:0:0/96 and 2002::/16 are aliases of it.
  for (const char* text : {"::198.51.100.9", "2002:c633:6409::1"}) {
    City via_ipv6;
    ASSERT_TRUE(db->lookup(netaddr::parse_address(text), via_ipv6));
    EXPECT_EQ(via_ipv6.country.iso_code, "DE") << text;
  }
}

TEST(Reader, AnAddressWithoutAnEntryLeavesTheRecordAsItWas) {
  auto db = open_fixture("city");
  City city;
  city.country.iso_code = "untouched";
  for (const char* text : {"10.1.2.3", "2001:db9::1", "::", "255.255.255.255"}) {
    ASSERT_TRUE(db->lookup(netaddr::parse_address(text), city)) << text;
    EXPECT_EQ(city.country.iso_code, "untouched") << text;
    auto v = db->lookup_value(netaddr::parse_address(text));
    ASSERT_TRUE(v);
    EXPECT_FALSE(*v);
  }
}

TEST(Reader, AValueThatDoesNotFitItsFieldFailsNamingBoth) {
  auto db = open_fixture("city");
  City city;
  auto r = db->lookup(netaddr::parse_address("100.64.1.1"), city);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, mmdb::Errc::type_mismatch);
  EXPECT_EQ(r.error().message, "maxminddb: cannot unmarshal north (string) into type float64");
  ASSERT_TRUE(db->lookup(netaddr::parse_address("100.64.0.1"), city));  // NaN is a double like any other
  EXPECT_TRUE(std::isnan(city.location.latitude));
}

TEST(Reader, NamesKeepEveryLanguage) {
  auto db = open_fixture("city");
  City paris;
  ASSERT_TRUE(db->lookup(netaddr::parse_address("192.0.2.1"), paris));
  EXPECT_EQ(paris.country.names.get("en"), "");
  EXPECT_EQ(paris.country.names.get("fr"), "France");
  ASSERT_EQ(paris.country.names.size(), 1u);
  EXPECT_EQ(paris.country.names.begin()->first, "fr");
}

struct Subdivision {
  std::string_view iso_code;
  static constexpr auto mmdb_table() {
    return mmdb::table("test.Subdivision", mmdb::field("iso_code", &Subdivision::iso_code));
  }
};
struct Accuracy {
  std::optional<std::uint64_t> accuracy_radius, metro_code;
  static constexpr auto mmdb_table() {
    return mmdb::table("test.Accuracy", mmdb::field("accuracy_radius", &Accuracy::accuracy_radius),
                       mmdb::field("metro_code", &Accuracy::metro_code));
  }
};
struct Details {
  mmdb::First<Subdivision> subdivision;
  Accuracy location;
  std::string_view after;  // a key stored after the array: its end must be found
  static constexpr auto mmdb_table() {
    return mmdb::table("test.Details", mmdb::field("subdivisions", &Details::subdivision),
                       mmdb::field("location", &Details::location), mmdb::field("after", &Details::after));
  }
};

TEST(Reader, OptionalMembersAndTheFirstOfAnArray) {
  auto db = open_fixture("city");
  Details berlin;
  ASSERT_TRUE(db->lookup(netaddr::parse_address("198.51.100.1"), berlin));
  EXPECT_TRUE(berlin.subdivision.present);
  EXPECT_EQ(berlin.subdivision.value.iso_code, "BE");
  EXPECT_EQ(berlin.location.accuracy_radius, std::optional<std::uint64_t>(100));
  EXPECT_EQ(berlin.location.metro_code, std::nullopt);
  Details madrid;
  ASSERT_TRUE(db->lookup(netaddr::parse_address("203.0.113.1"), madrid));
  EXPECT_FALSE(madrid.subdivision.present);
  EXPECT_EQ(madrid.location.accuracy_radius, std::nullopt);

  // Several elements, the array not last: the elements after the first are stepped
  // over and the next key is read; an array of the wrong kind fails as any value does.
  using Map = mmdb::Value::Map;
  using Array = mmdb::Value::Array;
  mmdb::WriterOptions o;
  o.ip_version = 4;
  o.build_epoch = 1;
  mmdb::Writer w(o);
  ASSERT_TRUE(w.insert(
      *mmdb::parse_network("10.0.0.0/8"),
      Map{{"subdivisions", Array{Map{{"iso_code", "A"}}, Map{{"iso_code", "B"}}, Array{}}}, {"after", "here"}}));
  ASSERT_TRUE(w.insert(*mmdb::parse_network("11.0.0.0/8"), Map{{"subdivisions", "none"}}));
  const auto bytes = w.serialize().value();
  auto r = mmdb::Reader::from_bytes(bytes);
  ASSERT_TRUE(r);
  Details two;
  ASSERT_TRUE((*r)->lookup(netaddr::parse_address("10.1.2.3"), two));
  EXPECT_EQ(two.subdivision.value.iso_code, "A");
  EXPECT_EQ(two.after, "here");
  Details bad;
  auto failed = (*r)->lookup(netaddr::parse_address("11.1.2.3"), bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "maxminddb: cannot unmarshal none (string) into type []test.Subdivision");
}

TEST(Reader, FindGivesTheMatchedBlock) {
  const struct {
    const char* fixture;
    const char* address;
    const char* network;  // as netaddr::to_string writes it
  } rows[] = {
      {"city", "198.51.100.200", "198.51.100.0/24"},
      {"city", "::ffff:198.51.100.200", "198.51.100.0/24"},
      {"city-ipv4", "198.51.100.200", "198.51.100.0/24"},
      {"city", "2001:db8:1234::1", "2001:db8::/32"},
      {"city", "10.1.2.3", "10.0.0.0/8"},  // no entry: the empty block the walk ended in
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.fixture) + " " + row.address);
    auto db = open_fixture(row.fixture);
    netaddr::Prefix network;
    ASSERT_TRUE(db->find(netaddr::parse_address(row.address), network));
    if (std::string_view(row.address) == "10.1.2.3") {
      EXPECT_TRUE(netaddr::contains(network, *netaddr::parse_address(row.address)));
      EXPECT_GE(network.bits, 96);
      continue;
    }
    EXPECT_EQ(netaddr::to_string(network), row.network);
  }
}

}  // namespace
