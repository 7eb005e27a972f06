// Geo: one request's client address and its two database lookups.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "lib/netaddr/address.h"
#include "models/asn_record.h"
#include "models/databases.h"
#include "models/full_record.h"
#include "models/geo_record.h"

namespace korvel::service {

// What the lookups read: the open databases and the size of each thread's cache of
// results (service::LookupCache), filled and read by LookUpCity and LookUpASN; 0
// keeps nothing. main owns it with the databases, fixed before the threads that look
// up start; it outlives every request.
//
// The answers' options are kept here too, fixed with it: fullRecord (-full-record)
// has the answers look up the whole entries (LookUpCityFull, LookUpASNFull) and show
// them, localisedNames (-localised-names) lets a request choose the language of the
// names, reverseDNS (-reverse-dns) has the report carry the client's host name.
struct Lookups {
  const models::Databases& databases;
  std::size_t cacheEntries = 0;
  bool fullRecord = false;
  bool localisedNames = false;
  // -reverse-dns: /json shows the host name the engine looked up (http::Request::host_name)
  bool reverseDNS = false;
};

class Geo {
 public:
  // Parses `client_ip` (see netaddr::parse_address); a text that does not parse leaves
  // no address, and each lookup then fails with "IP passed to Lookup cannot be nil".
  Geo(const Lookups& lookups, std::string_view client_ip)
      : lookups_(lookups), address_(netaddr::parse_address(client_ip)) {}
  // An address parsed already.
  Geo(const Lookups& lookups, const netaddr::Address& address) : lookups_(lookups), address_(address) {}
  // An address parsed already (the request's client address); nullopt as above.
  Geo(const Lookups& lookups, const std::optional<netaddr::Address>& address) : lookups_(lookups), address_(address) {}

  const std::optional<netaddr::Address>& address() const noexcept { return address_; }

  // A new record filled from the city (ASN) database; zeroed when the address has no
  // entry. On a failed lookup logs the reader's message as one line and gives no
  // record; a failure is never cached, so each one logs. Safe to call concurrently.
  std::optional<models::GeoRecord> LookUpCity() const;
  std::optional<models::ASNRecord> LookUpASN() const;
  // The same for the whole entries, with their details and matched blocks; cached
  // apart from the records above.
  std::optional<models::FullGeoRecord> LookUpCityFull() const;
  std::optional<models::FullASNRecord> LookUpASNFull() const;

 private:
  const Lookups& lookups_;
  std::optional<netaddr::Address> address_;
};

}  // namespace korvel::service
