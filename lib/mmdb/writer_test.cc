#include "lib/mmdb/writer.h"

#include <gtest/gtest.h>

#include <limits>

#include "lib/mmdb/decoder.h"
#include "lib/mmdb/reader.h"

namespace {

using mmdb::Value;
using Map = Value::Map;
using Array = Value::Array;

struct Asn {
  std::uint64_t number = 0;
  std::string_view organization;
  static constexpr auto mmdb_table() {
    return mmdb::table("test.Asn", mmdb::field("number", &Asn::number),
                       mmdb::field("organization", &Asn::organization));
  }
};

struct Named {
  mmdb::Names names;
  double latitude = 0;
  static constexpr auto mmdb_table() {
    return mmdb::table("test.Named", mmdb::field("names", &Named::names), mmdb::field("latitude", &Named::latitude));
  }
};

// Holds the file bytes for as long as the reader reads them.
struct Db {
  std::vector<std::uint8_t> bytes;
  std::unique_ptr<mmdb::Reader> reader;
};

Db build(mmdb::WriterOptions options, const std::vector<std::pair<const char*, Value>>& entries) {
  options.build_epoch = 1;
  mmdb::Writer w(options);
  for (const auto& [net, value] : entries) {
    auto n = mmdb::parse_network(net);
    EXPECT_TRUE(n) << net;
    EXPECT_TRUE(w.insert(*n, value)) << net;
  }
  Db db{w.serialize().value(), nullptr};
  auto r = mmdb::Reader::from_bytes(db.bytes);
  EXPECT_TRUE(r) << r.error().message;
  if (r) db.reader = std::move(*r);
  return db;
}

mmdb::WriterOptions options(unsigned ip_version, unsigned record_size, bool pointers = true) {
  mmdb::WriterOptions o;
  o.ip_version = ip_version;
  o.record_size = record_size;
  o.pointers = pointers;
  return o;
}

Value every_type() {
  return Map{
      {"string", std::string("unicode! \xe2\x98\xaf")},
      {"empty", std::string()},
      {"s28", std::string(28, 'a')},
      {"s29", std::string(29, 'b')},
      {"s284", std::string(284, 'c')},
      {"s285", std::string(285, 'd')},
      {"s65820", std::string(65820, 'e')},
      {"s65821", std::string(65821, 'f')},
      {"s70000", std::string(70000, 'g')},
      {"double", -42.123456},
      {"float", 1.1f},
      {"bytes", mmdb::Bytes{{0, 0, 0, 42}}},
      {"uint16", std::uint16_t{65535}},
      {"uint32", std::uint32_t{4294967295u}},
      {"uint32_zero", std::uint32_t{0}},
      {"uint64", std::uint64_t{18446744073709551615u}},
      {"uint128", mmdb::Uint128{0x0100000000000000u, 0}},
      {"uint128_small", mmdb::Uint128{0, 300}},
      {"int32_min", std::numeric_limits<std::int32_t>::min()},
      {"int32_neg", std::int32_t{-1}},
      {"int32", std::int32_t{268435456}},
      {"true", true},
      {"false", false},
      {"array", Array{std::uint32_t{1}, std::uint32_t{2}, std::string("three")}},
      {"map", Map{{"mapX", Map{{"arrayX", Array{std::uint32_t{7}, std::uint32_t{8}}}, {"s", std::string("hello")}}}}},
      {"empty_map", Map{}},
      {"empty_array", Array{}},
  };
}

TEST(Writer, EveryTypeRoundTripsInEveryLayout) {
  const Value v = every_type();
  for (unsigned ip : {4u, 6u})
    for (unsigned rs : {24u, 28u, 32u})
      for (bool pointers : {true, false}) {
        SCOPED_TRACE(testing::Message() << "ip " << ip << " rs " << rs << " pointers " << pointers);
        Db db = build(options(ip, rs, pointers), {{"1.2.3.0/24", v}, {"5.6.7.8/32", std::string("other")}});
        ASSERT_TRUE(db.reader);
        EXPECT_EQ(db.reader->metadata().record_size, rs);
        EXPECT_EQ(db.reader->metadata().ip_version, ip);
        for (const char* hit : {"1.2.3.0", "1.2.3.255"}) {
          auto got = db.reader->lookup_value(netaddr::parse_address(hit));
          ASSERT_TRUE(got) << got.error().message;
          ASSERT_TRUE(*got);
          EXPECT_TRUE(**got == v) << hit;
        }
        EXPECT_EQ(*db.reader->lookup_value(netaddr::parse_address("5.6.7.8")).value(), Value("other"));
        for (const char* miss : {"1.2.2.255", "1.2.4.0", "5.6.7.9", "0.0.0.0"})
          EXPECT_FALSE(db.reader->lookup_value(netaddr::parse_address(miss)).value()) << miss;
      }
}

TEST(Writer, PointersOfEverySizeReachTheirTarget) {
  for (std::uint64_t offset :
       {0ull, 2047ull, 2048ull, 526335ull, 526336ull, 134744063ull, 134744064ull, 4294967295ull}) {
    std::vector<std::uint8_t> bytes;
    mmdb::encode_pointer(bytes, offset);
    mmdb::Decoder d(bytes.data(), bytes.size());
    mmdb::Control c;
    ASSERT_TRUE(d.control(0, c)) << offset;
    EXPECT_EQ(c.type, mmdb::Type::Pointer);
    EXPECT_EQ(c.size, offset);
    EXPECT_EQ(c.payload, bytes.size());
  }
}

TEST(Writer, LaterEntriesWinInsideTheirNetwork) {
  Db db = build(options(6, 28), {{"10.0.0.0/8", "A"}, {"10.1.0.0/16", "B"}, {"2001:db8::/32", "C"}});
  auto at = [&](const char* a) {
    return std::get<std::string>(db.reader->lookup_value(netaddr::parse_address(a)).value()->data);
  };
  EXPECT_EQ(at("10.1.2.3"), "B");
  EXPECT_EQ(at("10.2.0.0"), "A");
  EXPECT_EQ(at("10.0.255.255"), "A");
  EXPECT_EQ(at("2001:db8:ffff::1"), "C");
  Db wider = build(options(6, 28), {{"10.1.0.0/16", "B"}, {"10.0.0.0/8", "A"}});
  auto v = wider.reader->lookup_value(netaddr::parse_address("10.1.2.3")).value();
  EXPECT_EQ(std::get<std::string>(v->data), "A");
}

TEST(Writer, RefusesWhatItCannotWrite) {
  mmdb::Writer w(options(4, 24));
  EXPECT_FALSE(w.insert(*mmdb::parse_network("2001:db8::/32"), Value("x")));
  EXPECT_FALSE(mmdb::Writer(options(6, 20)).serialize());
  mmdb::Writer sized(options(6, 0));
  ASSERT_TRUE(sized.insert(*mmdb::parse_network("1.0.0.0/8"), Value("x")));
  EXPECT_EQ(sized.record_size(sized.build().value().node_count), 24u);
}

TEST(ParseNetwork, NeedsALengthAndNoHostBits) {
  EXPECT_TRUE(mmdb::parse_network("10.0.0.0/8"));
  EXPECT_TRUE(mmdb::parse_network("0.0.0.0/0"));
  EXPECT_TRUE(mmdb::parse_network("::/0"));
  EXPECT_TRUE(mmdb::parse_network("2001:db8::/128"));
  auto v4 = mmdb::parse_network("198.51.100.0/24");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->ipv4);
  EXPECT_EQ(v4->length, 24u);
  EXPECT_FALSE(mmdb::parse_network("::ffff:0:0/96")->ipv4);
  for (const char* bad : {"10.0.0.1/8", "10.0.0.0/33", "2001:db8::/129", "1.2.3.4", "1.2.3.0/", "1.2.3.0/x",
                          "1.2.3.0/24 ", "2001:db8::1/64"})
    EXPECT_FALSE(mmdb::parse_network(bad)) << bad;
}

TEST(Decoder, DepthLimitIs512Levels) {
  auto nested = [](int levels) {
    Value v = std::string("leaf");
    for (int i = 0; i < levels; ++i) v = Array{std::move(v)};
    return v;
  };
  Db ok = build(options(4, 24, false), {{"1.0.0.0/8", nested(512)}});
  EXPECT_TRUE(ok.reader->lookup_value(netaddr::parse_address("1.1.1.1")));
  Db deep = build(options(4, 24, false), {{"1.0.0.0/8", nested(513)}});
  auto r = deep.reader->lookup_value(netaddr::parse_address("1.1.1.1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exceeded maximum data structure depth; database is likely corrupt");
}

TEST(Decoder, KeysWithoutAFieldAreSkippedUndecoded) {
  Value deep = std::string("leaf");
  for (int i = 0; i < 600; ++i) deep = Array{std::move(deep)};
  Db db = build(options(4, 24, false),
                {{"1.0.0.0/8", Map{{"deep", std::move(deep)}, {"number", std::uint32_t{7}}, {"organization", "Org"}}}});
  Asn asn;
  ASSERT_TRUE(db.reader->lookup(netaddr::parse_address("1.1.1.1"), asn));
  EXPECT_EQ(asn.number, 7u);
  EXPECT_EQ(asn.organization, "Org");
  EXPECT_FALSE(db.reader->lookup_value(netaddr::parse_address("1.1.1.1")));  // decoding all of it fails
}

TEST(Decoder, FieldsTakeCompatibleTypesAndRefuseOthers) {
  const struct {
    Value number;
    Value organization;
    const char* error;  // empty: accepted
    std::uint64_t want;
  } cases[] = {
      {std::uint16_t{7}, "x", "", 7},
      {std::uint32_t{4000000000u}, "x", "", 4000000000u},
      {std::uint64_t{1} << 40, "x", "", std::uint64_t{1} << 40},
      {std::int32_t{5}, "x", "", 5},
      {"x", "x", "maxminddb: cannot unmarshal x (string) into type uint64", 0},
      {std::int32_t{-1}, "x", "maxminddb: cannot unmarshal -1 (int) into type uint64", 0},
      {mmdb::Uint128{0, 1}, "x", "maxminddb: cannot unmarshal 0x1 (*big.Int) into type uint64", 0},
      {2.5, "x", "maxminddb: cannot unmarshal 2.5 (float64) into type uint64", 0},
      {Map{{"a", "b"}}, "x", "maxminddb: cannot unmarshal map into type uint64", 0},
      {std::uint32_t{1}, std::uint32_t{7}, "maxminddb: cannot unmarshal 7 (uint64) into type string", 0},
      {std::uint32_t{1}, mmdb::Bytes{{1, 2}}, "maxminddb: cannot unmarshal [1 2] ([]uint8) into type string", 0},
      {std::uint32_t{1}, true, "maxminddb: cannot unmarshal true (bool) into type string", 0},
      {std::uint32_t{1}, Array{}, "maxminddb: cannot unmarshal array into type string", 0},
  };
  for (bool pointers : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.error);
      Db db =
          build(options(4, 24, pointers), {{"1.0.0.0/8", Map{{"number", c.number}, {"organization", c.organization}}}});
      Asn asn;
      auto r = db.reader->lookup(netaddr::parse_address("1.1.1.1"), asn);
      if (*c.error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
      } else {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(asn.number, c.want);
      }
    }
  Db array = build(options(4, 24), {{"1.0.0.0/8", Array{}}});
  Asn asn;
  EXPECT_EQ(array.reader->lookup(netaddr::parse_address("1.1.1.1"), asn).error().message,
            "maxminddb: cannot unmarshal array into type test.Asn");
}

// A names map's values are texts as a string field's are: any other value, in any
// language, read or not, fails the lookup with the message that value gives there.
TEST(Decoder, NamesValuesTakeTextsAndRefuseOthers) {
  const struct {
    Value name;
    const char* error;
  } cases[] = {
      {std::uint32_t{5}, "maxminddb: cannot unmarshal 5 (uint64) into type string"},
      {std::uint16_t{5}, "maxminddb: cannot unmarshal 5 (uint64) into type string"},
      {true, "maxminddb: cannot unmarshal true (bool) into type string"},
      {2.5, "maxminddb: cannot unmarshal 2.5 (float64) into type string"},
      {Map{{"a", "b"}}, "maxminddb: cannot unmarshal map into type string"},
      {Array{}, "maxminddb: cannot unmarshal array into type string"},
      {mmdb::Bytes{{1, 2}}, "maxminddb: cannot unmarshal [1 2] ([]uint8) into type string"},
  };
  const char* languages[] = {"de", "en", "zh-CN"};
  for (bool pointers : {true, false})
    for (bool names_last : {false, true})
      for (const auto& c : cases)
        for (const char* broken : languages) {
          SCOPED_TRACE(std::string(c.error) + ", in " + broken + (pointers ? ", pointers" : "") +
                       (names_last ? ", names last" : ""));
          Map names;
          for (const char* language : languages)
            names.emplace_back(language, language == broken ? c.name : Value(std::string("Name")));
          Map record = names_last ? Map{{"latitude", 1.5}, {"names", names}} : Map{{"names", names}, {"latitude", 1.5}};
          Db db = build(options(4, 24, pointers), {{"1.0.0.0/8", record}});
          Named n;
          auto r = db.reader->lookup(netaddr::parse_address("1.1.1.1"), n);
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().message, c.error);
          // The same value where a string field reads it.
          Db asn = build(options(4, 24, pointers),
                         {{"1.0.0.0/8", Map{{"number", std::uint32_t{1}}, {"organization", c.name}}}});
          Asn a;
          EXPECT_EQ(asn.reader->lookup(netaddr::parse_address("1.1.1.1"), a).error().message, c.error);
        }
}

// A thread remembers the names maps it found sound, per handle: two files alike up to
// one name, looked up in turn, each give their own answer every time, and a map found
// sound before still ends where the next value begins.
TEST(Decoder, ANamesMapFoundSoundInOneFileVouchesForNoOther) {
  auto record = [](Value name) {
    return Map{{"names", Map{{"de", "Deutschland"}, {"en", std::move(name)}}}, {"latitude", 1.5}};
  };
  for (bool pointers : {true, false}) {
    Db sound = build(options(4, 24, pointers), {{"1.0.0.0/8", record("Germany")}});
    Db broken = build(options(4, 24, pointers), {{"1.0.0.0/8", record(std::uint32_t{5})}});
    for (int round = 0; round < 3; ++round) {
      Named n;
      ASSERT_TRUE(sound.reader->lookup(netaddr::parse_address("1.1.1.1"), n));
      EXPECT_EQ(n.names.get("en"), "Germany");
      EXPECT_EQ(n.latitude, 1.5);
      EXPECT_EQ(broken.reader->lookup(netaddr::parse_address("1.1.1.1"), n).error().message,
                "maxminddb: cannot unmarshal 5 (uint64) into type string");
    }
    EXPECT_NE(sound.reader->source(), broken.reader->source());
  }
}

struct Place {
  std::string_view code;
  mmdb::Names names;
  static constexpr auto mmdb_table() {
    return mmdb::table("test.Place", mmdb::field("code", &Place::code), mmdb::field("names", &Place::names));
  }
};
struct Located {
  mmdb::Shared<Place> continent;
  mmdb::Shared<mmdb::First<Place>> regions;
  std::string_view city;
  static constexpr auto mmdb_table() {
    return mmdb::table("test.Located", mmdb::field("continent", &Located::continent),
                       mmdb::field("regions", &Located::regions), mmdb::field("city", &Located::city));
  }
};

// A shared value, kept by the thread after its first decoding, answers for each entry
// that points to it, in its own file only, whole, and never when it is broken.
TEST(Decoder, ASharedValueAnswersForItsOwnPlaceOnly) {
  const Map europe{{"code", "EU"}, {"names", Map{{"en", "Europe"}}}};
  auto file = [&](const char* code, bool pointers) {
    return build(
        options(4, 24, pointers),
        {{"1.0.0.0/8", Map{{"continent", europe}, {"regions", Array{Map{{"code", "BE"}}}}, {"city", "Berlin"}}},
         {"2.0.0.0/8", Map{{"continent", europe}, {"regions", Array{Map{{"code", "HH"}}}}, {"city", "Hamburg"}}},
         {"3.0.0.0/8", Map{{"continent", Map{{"code", code}}}, {"regions", Array{}}, {"city", "Boston"}}},
         {"4.0.0.0/8", Map{{"continent", Map{{"code", std::uint32_t{5}}}}}}});
  };
  for (bool pointers : {true, false}) {
    SCOPED_TRACE(pointers ? "pointers" : "in place");
    Db first = file("NA", pointers), second = file("SA", pointers);
    for (int round = 0; round < 3; ++round) {
      Located l;
      ASSERT_TRUE(first.reader->lookup(netaddr::parse_address("1.1.1.1"), l));
      EXPECT_EQ(l.continent.code, "EU");
      EXPECT_EQ(l.continent.names.get("en"), "Europe");
      EXPECT_EQ(l.regions.value.code, "BE");
      EXPECT_EQ(l.city, "Berlin");
      ASSERT_TRUE(first.reader->lookup(netaddr::parse_address("2.2.2.2"), l));
      EXPECT_EQ(l.continent.code, "EU");
      EXPECT_EQ(l.regions.value.code, "HH");
      EXPECT_EQ(l.city, "Hamburg");
      // Decoded whole: no name and no region are left from the entries before.
      ASSERT_TRUE(first.reader->lookup(netaddr::parse_address("3.3.3.3"), l));
      EXPECT_EQ(l.continent.code, "NA");
      EXPECT_TRUE(l.continent.names.empty());
      EXPECT_FALSE(l.regions.present);
      Located other;
      ASSERT_TRUE(second.reader->lookup(netaddr::parse_address("3.3.3.3"), other));
      EXPECT_EQ(other.continent.code, "SA");
      EXPECT_EQ(first.reader->lookup(netaddr::parse_address("4.4.4.4"), l).error().message,
                "maxminddb: cannot unmarshal 5 (uint64) into type string");
    }
  }
}

TEST(Decoder, NamesKeepManyLanguagesInOrder) {
  Map names;
  for (int i = 0; i < 14; ++i) names.emplace_back("l" + std::to_string(i), "name" + std::to_string(i));
  Db db = build(options(6, 28), {{"1.0.0.0/8", Map{{"names", names}, {"latitude", 1.5f}}}});
  Named n;
  ASSERT_TRUE(db.reader->lookup(netaddr::parse_address("1.1.1.1"), n));
  ASSERT_EQ(n.names.size(), 14u);
  int i = 0;
  for (const auto& [language, name] : n.names) {
    EXPECT_EQ(language, "l" + std::to_string(i));
    EXPECT_EQ(n.names.get(language), "name" + std::to_string(i++));
  }
  EXPECT_EQ(n.latitude, 1.5);  // a float widens to the double field
}

// A reader over an IPv4 file whose entry for 1.0.0.0/8 is at data offset 0 and whose
// data section is `data`, as given.
struct RawDb {
  std::vector<std::uint8_t> bytes;
  std::unique_ptr<mmdb::Reader> reader;
};
RawDb with_data(const std::vector<std::uint8_t>& data) {
  mmdb::WriterOptions o = options(4, 24, false);
  o.build_epoch = 1;
  mmdb::Writer w(o);
  EXPECT_TRUE(w.insert(*mmdb::parse_network("1.0.0.0/8"), Value(std::uint32_t{0})));
  const mmdb::Sections s = w.build().value();
  RawDb db{mmdb::assemble(s.tree, data, s.metadata), nullptr};
  auto r = mmdb::Reader::from_bytes(db.bytes);
  EXPECT_TRUE(r) << r.error().message;
  if (r) db.reader = std::move(*r);
  return db;
}

// Hand-made data: `s` a string in place, `p` a pointer, `m` a map's control.
struct Bytes {
  std::vector<std::uint8_t> out;
  Bytes& s(std::string_view text) {
    mmdb::encode_control(out, mmdb::Type::String, text.size());
    out.insert(out.end(), text.begin(), text.end());
    return *this;
  }
  Bytes& p(std::uint64_t offset) {
    mmdb::encode_pointer(out, offset);
    return *this;
  }
  Bytes& m(std::uint64_t size) {
    mmdb::encode_control(out, mmdb::Type::Map, size);
    return *this;
  }
  Bytes& raw(std::initializer_list<std::uint8_t> bytes) {
    out.insert(out.end(), bytes);
    return *this;
  }
  Bytes& add(const std::vector<std::uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return *this;
  }
};

// The key "latitude" and the double 2.5.
std::vector<std::uint8_t> latitude_2_5() { return Bytes().s("latitude").raw({0x68, 0x40, 0x04, 0, 0, 0, 0, 0, 0}).out; }

// A names map is checked whole and read when asked: a broken entry fails the lookup
// with the message a full decoding gives, wherever the map is in its record and
// whether its entries are stored in place or behind pointers.
TEST(Decoder, NamesAreCheckedWholeAndReadWhenAsked) {
  const std::vector<std::uint8_t> latitude = latitude_2_5();
  auto names_then_latitude = [&](const Bytes& names) {
    return Bytes().m(2).s("names").add(names.out).add(latitude).out;
  };
  auto latitude_then_names = [&](const Bytes& names) {
    return Bytes().m(2).add(latitude).s("names").add(names.out).out;
  };
  using Entries = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    std::vector<std::uint8_t> data;
    const char* error;  // empty: the lookup succeeds with `entries`
    Entries entries;
  } cases[] = {
      {"sound, stepped past",
       names_then_latitude(Bytes().m(2).s("de").s("Berlin").s("en").s("Berlin")),
       "",
       {{"de", "Berlin"}, {"en", "Berlin"}}},
      {"value not a string, stepped past",
       names_then_latitude(Bytes().m(2).s("de").s("B").s("en").raw({0xc1, 7})),
       "maxminddb: cannot unmarshal 7 (uint64) into type string",
       {}},
      {"key not a string, stepped past",
       names_then_latitude(Bytes().m(1).raw({0xc1, 7}).s("x")),
       "unexpected type when decoding string: 6",
       {}},
      {"text past the data, stepped past",
       names_then_latitude(Bytes().m(1).s("de").raw({0x5f, 'B'})),
       "unexpected end of database",
       {}},
      {"value not a string, last",
       latitude_then_names(Bytes().m(2).s("de").s("B").s("en").raw({0xc1, 7})),
       "maxminddb: cannot unmarshal 7 (uint64) into type string",
       {}},
      {"text past the data, last",
       latitude_then_names(Bytes().m(2).s("de").s("B").s("en").raw({0x5f, 'B'})),
       "unexpected end of database",
       {}},
      {"more entries than data, last",
       latitude_then_names(Bytes().m(9).s("de").s("B")),
       "unexpected end of database",
       {}},
      {"pointer past the data",
       latitude_then_names(Bytes().m(2).s("de").s("B").s("en").p(1000)),
       "unexpected end of database",
       {}},
      // Offsets: "latitude" at 1, "names" at 19, the names map at 25, its first entry at 26.
      {"pointer to a map",
       latitude_then_names(Bytes().m(2).s("de").s("B").s("en").p(25)),
       "maxminddb: cannot unmarshal map into type string",
       {}},
      {"pointer to itself",
       latitude_then_names(Bytes().m(1).s("de").p(29)),
       "exceeded maximum data structure depth; database is likely corrupt",
       {}},
      {"key pointing to a number",
       latitude_then_names(Bytes().m(1).p(10).s("B")),
       "unexpected type when decoding string: 3",
       {}},
      {"pointers to strings", latitude_then_names(Bytes().m(1).p(19).p(1)), "", {{"names", "latitude"}}},
      {"a pointer to a pointer to a string",
       latitude_then_names(Bytes().m(1).s("de").p(31).p(1)),
       "",
       {{"de", "latitude"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawDb db = with_data(c.data);
    Named n;
    auto r = db.reader->lookup(netaddr::parse_address("1.1.1.1"), n);
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(n.latitude, 2.5);
    Entries got;
    for (const auto& [language, name] : n.names) got.emplace_back(language, name);
    EXPECT_EQ(got, c.entries);
    EXPECT_EQ(n.names.size(), c.entries.size());
    EXPECT_EQ(n.names.empty(), c.entries.empty());
    for (const auto& [language, name] : c.entries) EXPECT_EQ(n.names.get(language), name);
    EXPECT_EQ(n.names.get("xx"), "");
  }
}

// A value without a field is stepped over, not decoded, where the next key follows
// it, and fails only when it does not fit in the data there; after the last key
// nothing is looked at. Pointers are never followed.
TEST(Decoder, UnreadValuesAreSteppedOverOnlyWhereAKeyFollows) {
  const std::vector<std::uint8_t> latitude = latitude_2_5();
  const struct {
    const char* name;
    std::vector<std::uint8_t> value;
    const char* error_before;  // with the latitude after it; empty: accepted
  } cases[] = {
      {"pointer past the data", Bytes().p(5000).out, ""},
      {"number", Bytes().raw({0xa2, 0x01, 0x02}).out, ""},
      {"string", Bytes().s("words").out, ""},
      {"map of strings", Bytes().m(1).s("a").s("b").out, ""},
      {"string past the data", Bytes().raw({0x5e, 0xff, 0xff}).out, "unexpected end of database"},
      {"map past the data", Bytes().m(20).s("a").out, "unexpected end of database"},
      {"unknown type", Bytes().raw({0x00, 0x14}).out, "unknown type: 27"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool last : {false, true}) {
      Bytes b;
      if (last)
        b.m(2).add(latitude).s("zz").add(c.value);
      else
        b.m(2).s("zz").add(c.value).add(latitude);
      RawDb db = with_data(b.out);
      Named n;
      auto r = db.reader->lookup(netaddr::parse_address("1.1.1.1"), n);
      if (!last && *c.error_before) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error_before);
        continue;
      }
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(n.latitude, 2.5);
    }
  }
}

}  // namespace
