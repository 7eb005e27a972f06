// Databases: the two open MaxMind DB handles of a korvel process, opened, reloaded and closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/published.h"
#include "lib/mmdb/reader.h"

namespace korvel::models {

// The handles every lookup reads, without locks or counters. main owns the one
// instance (a member of its App) and passes it to what looks up; Setup and CloseDBs
// are called only by the main flow (start-up, then the signal loop).
//
// Reload scheme. A handle is never unpublished while requests may run:
//  - CloseDBs() logs "Closing dbs...": the reload or the shutdown that follows
//    retires the current handles. They stay published and open until then, so
//    lookups in flight and during the reload go on working and nothing fails or logs.
//  - Setup() opens the city database, then the ASN database (each logging
//    "Database %s has been loaded\n", a failure ending the process, and a warning
//    line after it when its metadata's type is not of its kind), publishes each
//    new handle, and then retires the old ones: base::synchronize() waits until no
//    lookup can still see them, then they are closed (their memory released) and
//    freed, a close failure logging "Error closing city db: %s" or "Error closing ASN
//    db: %s".
//  - At shutdown the owner stops every thread that looks up first (the servers, then
//    the workers); then the destructor closes the handles still open, with the same
//    failure lines.
// So the log reads "Closing dbs...", then both "loaded" lines; no lookup ever touches
// released memory; and a lookup before the first Setup fails with "cannot call
// Lookup on a closed database".
class Databases {
 public:
  Databases() = default;
  // Closes and frees the handles still open. No lookup may run any more.
  ~Databases();
  Databases(const Databases&) = delete;
  Databases& operator=(const Databases&) = delete;

  // Opens both databases and publishes them, retiring earlier handles as above. Ends
  // the process (exit status 1) when either cannot be opened; the ASN database is not
  // tried when the city database fails.
  void Setup(const std::string& city_path, const std::string& asn_path);

  // Setup() for a reload that keeps serving: opens both databases first, and only
  // when both open logs their "loaded" lines (and warnings, as Setup), publishes them and retires the old
  // handles. Otherwise nothing changes (the running handles serve on) and the error
  // names the file: "<path>: <the reader's message>".
  base::Result<void> Reopen(const std::string& city_path, const std::string& asn_path);

  // Where later Setups keep the databases' private copies (mmdb::FileCopy): empty for
  // anonymous memory, else a folder on a disk. A copy the folder cannot take is kept
  // in memory, with a line saying why.
  std::string copyFolder;

  // Logs "Closing dbs...", the line that opens a reload and ends a shutdown. It closes
  // nothing itself: the handles stay published, so lookups in flight go on, and are
  // closed by the Setup that replaces them (after the grace period) or by the
  // destructor (see above).
  void CloseDBs();

  // The generation of the published handles: 0 before the first Setup, then a value
  // no other Setup in the process has given (of this instance or another), set once
  // both new handles are published and before the old ones are retired. A value that a
  // lookup keyed by the generation it read stays valid as long as that generation is
  // current; read it before the handles (acquire).
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  base::Published<mmdb::Reader> cityDB;
  base::Published<mmdb::Reader> asnDB;

 private:
  std::atomic<std::uint64_t> generation_{0};
};

// Whether a database whose metadata names `type` holds the records of its kind: the
// city record is in GeoIP2 and GeoLite2 City and Enterprise files, the ASN record in
// ASN and ISP files.
bool HoldsCityRecords(std::string_view type) noexcept;
bool HoldsASNRecords(std::string_view type) noexcept;

// Opens one database, or fails with the reader's message; a copy the folder cannot
// take is kept in memory, with a line saying why.
base::Result<std::unique_ptr<mmdb::Reader>> openReader(const std::string& path, const std::string& copyFolder);

// Opens one database and logs "Database <path> has been loaded"; on failure logs the
// reader's message and ends the process with exit status 1.
std::unique_ptr<mmdb::Reader> openMMDB(const std::string& path, const std::string& copyFolder = {});

}  // namespace korvel::models
