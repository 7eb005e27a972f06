// Geo: one request's client address and its two database lookups.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "lib/mmdb/address.h"
#include "models/asn_record.h"
#include "models/geo_record.h"

namespace korvel::service {

// Gives each thread's lookups a cache of `entries` results a database
// (service::LookupCache), filled and read by LookUpCity and LookUpASN; 0, the start
// value, keeps nothing. Call before the threads that look up start.
void SetLookupCache(std::size_t entries);

class Geo {
 public:
  // Parses `client_ip` (see mmdb::parse_address); a text that does not parse leaves
  // no address, and each lookup then fails with "IP passed to Lookup cannot be nil".
  explicit Geo(std::string_view client_ip) : address_(mmdb::parse_address(client_ip)) {}
  // An address parsed already.
  explicit Geo(const mmdb::Address& address) : address_(address) {}
  // An address parsed already (the request's client address); nullopt as above.
  explicit Geo(const std::optional<mmdb::Address>& address) : address_(address) {}

  const std::optional<mmdb::Address>& address() const noexcept { return address_; }

  // A new record filled from the city (ASN) database; zeroed when the address has no
  // entry. On a failed lookup logs the reader's message as one line and gives no
  // record; a failure is never cached, so each one logs. Safe to call concurrently.
  std::optional<models::GeoRecord> LookUpCity() const;
  std::optional<models::ASNRecord> LookUpASN() const;

 private:
  std::optional<mmdb::Address> address_;
};

}  // namespace korvel::service
