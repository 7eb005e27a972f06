// Fixtures: small named MaxMind DB files, sound and broken, built by the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mmdb {

// Every fixture name, in a stable order:
//  city        IPv6, record size 28, "GeoLite2-City", with IPv4 aliases:
//              198.51.100.0/24 Berlin (DE), 203.0.113.0/24 Madrid (ES),
//              192.0.2.0/24 Paris (FR, names only in "fr", latitude 0.0000001),
//              2001:db8::/32 Tokyo (JP), 100.64.0.0/24 latitude NaN,
//              100.64.1.0/24 latitude "north" (a string where a double belongs)
//  city-next   as city, every value fitting korvel's record: 198.51.100.0/24 Hamburg,
//              203.0.113.0/24 Barcelona, 2001:db8::/32 Osaka
//  city-large  over 2 MiB, IPv6, record size 28, no aliases: 198.51.100.0/24 Berlin,
//              203.0.113.0/24 Madrid, 10.a.b.0/24 "Town <256a+b>" (40,000 of them)
//  asn         IPv6, record size 24, "GeoLite2-ASN": 198.51.100.0/24 64500
//              "Example & Co", 203.0.113.0/24 64500 "Example Networks",
//              2001:db8::/32 64501 "Example <IPv6> \"Net\"", 192.0.2.0/24 64502 "Paris Net"
//  city-ipv4   IPv4, record size 24: 198.51.100.0/24 Berlin
//  bad-*       one per failure of the reader, named by what is wrong; those failing
//              at lookup have their entry at 1.2.3.0/24 (IPv4 tree, record size 24)
std::span<const std::string_view> fixture_names();

// The bytes of the fixture `name`, or nullopt for an unknown name.
std::optional<std::vector<std::uint8_t>> make_fixture(std::string_view name);

// Writes `bytes` to a file of the temporary folder named after `name` and this process,
// and returns its path; for the tests that open fixtures by path.
std::string write_fixture_file(std::string_view name, const std::vector<std::uint8_t>& bytes);

}  // namespace mmdb
