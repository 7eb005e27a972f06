#include "router/generic/json_response.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/netaddr/prefix.h"

namespace {

using korvel::router::encodeJSON;
using korvel::router::JSONResponse;

TEST(JSONResponse, EncodesTheExampleDocumentByteForByte) {
  http::HeaderMap headers;
  headers.add("User-Agent", "curl/8.0.1");
  headers.add("Accept", "*/*");
  JSONResponse r;
  r.IP = "198.51.100.7";
  r.IPVersion = 4;
  r.ClientPort = "51234";
  r.Country = "Germany";
  r.CountryCode = "DE";
  r.City = "Berlin";
  r.Latitude = 52.5;
  r.Longitude = 13.4;
  r.PostalCode = "10115";
  r.TimeZone = "Europe/Berlin";
  r.ASN = 64500;
  r.ASNOrganization = "Example & Co";
  r.Host = "192.0.2.10:8080";
  r.Headers = &headers;
  std::string out;
  ASSERT_TRUE(encodeJSON(r, out));
  EXPECT_EQ(out,
            R"({"ip":"198.51.100.7","ip_version":4,"client_port":"51234","country":"Germany","country_code":"DE",)"
            R"("city":"Berlin","latitude":52.5,"longitude":13.4,"postal_code":"10115","time_zone":"Europe/Berlin",)"
            R"("asn":64500,"asn_organization":"Example \u0026 Co","host":"192.0.2.10:8080",)"
            R"("headers":{"Accept":["*/*"],"User-Agent":["curl/8.0.1"]}})");
}

TEST(JSONResponse, KeepsEveryKeyWhenEmptyAndRepeatedValuesInOrder) {
  http::HeaderMap headers;
  headers.add("X-A", "1");
  headers.add("X-A", "2");
  JSONResponse r;
  r.Headers = &headers;
  std::string out;
  ASSERT_TRUE(encodeJSON(r, out));
  EXPECT_EQ(out, R"({"ip":"","ip_version":6,"client_port":"","country":"","country_code":"","city":"","latitude":0,)"
                 R"("longitude":0,"postal_code":"","time_zone":"","asn":0,"asn_organization":"","host":"",)"
                 R"("headers":{"X-A":["1","2"]}})");
}

TEST(JSONResponse, RefusesANonFiniteCoordinateWithoutWriting) {
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    JSONResponse r;
    r.Longitude = bad;
    std::string out = "kept";
    EXPECT_FALSE(encodeJSON(r, out));
    EXPECT_EQ(out, "kept");
  }
}

TEST(JSONResponse, FullRecordMembersFollowWithTheirFixedTypes) {
  JSONResponse r;
  r.Region = "Berlin";
  r.RegionCode = "BE";
  r.ContinentCode = "EU";
  r.IsInEuropeanUnion = true;
  r.Network = netaddr::to_text(*netaddr::parse_prefix("198.51.100.0/24"));
  std::string out;
  ASSERT_TRUE(encodeJSON(r, out, true));
  const std::string core =
      R"({"ip":"","ip_version":6,"client_port":"","country":"","country_code":"","city":"",)"
      R"("latitude":0,"longitude":0,"postal_code":"","time_zone":"","asn":0,"asn_organization":"",)"
      R"("host":"","headers":{})";
  // No radius is null, no metro code leaves its key out.
  EXPECT_EQ(out, core + R"(,"region":"Berlin","region_code":"BE","continent":"","continent_code":"EU",)"
                        R"("is_in_european_union":true,"accuracy_radius":null,"network":"198.51.100.0/24",)"
                        R"("asn_network":""})");
  r.AccuracyRadius = 0;
  r.MetroCode.value = 819;
  out.clear();
  ASSERT_TRUE(encodeJSON(r, out, true));
  EXPECT_NE(out.find(R"("accuracy_radius":0,"metro_code":819,"network")"), std::string::npos) << out;
  out.clear();
  ASSERT_TRUE(encodeJSON(r, out));
  EXPECT_EQ(out, core + "}");
}

}  // namespace
