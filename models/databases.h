// Databases: the process's two open MaxMind DB handles, opened, reloaded and closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/published.h"
#include "lib/mmdb/reader.h"

namespace korvel::models {

// The handles every lookup reads, without locks or counters. Written only by Setup
// (start-up, then the signal loop).
//
// Reload scheme. A handle is never unpublished while requests may run:
//  - CloseDBs() logs "Closing dbs..." and marks the current handles for retirement;
//    they stay published and open, so lookups in flight and during the reload go on
//    working and nothing fails or logs.
//  - Setup() opens the city database, then the ASN database (each logging
//    "Database %s has been loaded\n", a failure ending the process), publishes each
//    new handle, and then retires the old ones: base::synchronize() waits until no
//    lookup can still see them, then they are closed (their memory released) and freed, a close
//    failure logging "Error closing city db: %s" or "Error closing ASN db: %s".
//  - Without a following Setup (shutdown: the listeners are stopped, so no lookup
//    runs) the marked handles are closed, with the same failure lines, when the
//    process ends normally.
// So the log reads "Closing dbs...", then both "loaded" lines; no lookup ever touches
// released memory; and a lookup before the first Setup fails with "cannot call
// Lookup on a closed database".
extern base::Published<mmdb::Reader> cityDB;
extern base::Published<mmdb::Reader> asnDB;

// The generation of the published handles: 0 before the first Setup, and one more
// after each, raised once both new handles are published and before the old ones are
// retired. A value that a lookup keyed by the generation it read stays valid as long
// as that generation is current; read it before the handles (acquire).
extern std::atomic<std::uint64_t> generation;

// Opens both databases and publishes them, retiring earlier handles as above. Ends
// the process (exit status 1) when either cannot be opened; the ASN database is not
// tried when the city database fails. Main thread only.
void Setup(const std::string& city_path, const std::string& asn_path);

// Opens one database and logs "Database <path> has been loaded"; on failure logs the
// reader's message and ends the process with exit status 1.
std::unique_ptr<mmdb::Reader> openMMDB(const std::string& path);

// Logs "Closing dbs..." and marks both handles for retirement (see above). Main thread
// only.
void CloseDBs();

}  // namespace korvel::models
