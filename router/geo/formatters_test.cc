#include "router/geo/formatters.h"

#include <gtest/gtest.h>

#include <cmath>

#include "router/geo/lower_case.h"

namespace {

using korvel::router::geoASNRecordToString;
using korvel::router::geoCityRecordToString;

TEST(Formatters, ListsEveryRowInKeyOrder) {
  korvel::models::GeoRecord madrid{};
  madrid.Country.ISOCode = "ES";
  madrid.Location.Latitude = 40.4165;
  madrid.Location.Longitude = -3.7038;
  madrid.Location.TimeZone = "Europe/Madrid";
  madrid.Postal.Code = "28001";
  EXPECT_EQ(geoCityRecordToString(madrid),
            "City: \nCountry: \nCountry Code: ES\nLatitude: 40.416500\nLongitude: -3.703800\n"
            "Postal Code: 28001\nTime Zone: Europe/Madrid\n");
  EXPECT_EQ(geoCityRecordToString(korvel::models::GeoRecord{}),
            "City: \nCountry: \nCountry Code: \nLatitude: 0.000000\nLongitude: 0.000000\nPostal Code: \nTime Zone: \n");
  const struct {
    double v;
    const char* want;
  } non_finite[] = {{std::nan(""), "NaN"}, {-std::nan(""), "NaN"}, {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"}};
  for (const auto& c : non_finite) {
    korvel::models::GeoRecord r{};
    r.Location.Latitude = c.v;
    EXPECT_EQ(korvel::router::geoFormatters.at("latitude").format(r, "en"), c.want);
  }

  korvel::models::ASNRecord asn{};
  asn.AutonomousSystemNumber = 64500;
  asn.AutonomousSystemOrganization = "100% Example";
  EXPECT_EQ(geoASNRecordToString(asn), "ASN Number: 64500\nASN Organization: 100% Example\n");
}

TEST(Formatters, FieldKeysAreMatchedAfterLowerCasing) {
  const struct {
    const char *in, *want;
  } cases[] = {
      {"CITY", "city"},
      {"City", "city"},
      {"c\xC4\xB0ty", "city"},
      {"\xE2\x84\xAA", "k"},
      {"Stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e"},
      {"country-code", "country-code"},
  };
  for (const auto& c : cases) EXPECT_EQ(korvel::router::lower_case(c.in), c.want) << c.in;
}

}  // namespace
