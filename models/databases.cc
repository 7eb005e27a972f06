#include "models/databases.h"

#include <fmt/format.h>

#include "lib/base/grace_period.h"
#include "lib/log/log.h"

namespace korvel::models {

base::Published<mmdb::Reader> cityDB;
base::Published<mmdb::Reader> asnDB;
std::atomic<std::uint64_t> generation{0};

namespace {

void closeHandle(mmdb::Reader* handle, const char* what) {
  if (!handle) return;
  auto closed = handle->close();
  if (!closed) logging::print(fmt::format("Error closing {} db: {}", what, closed.error().message));
}

// Closes the handles CloseDBs marked when no Setup followed: at the normal end of the
// process, when no request runs any more. Defined after the handles, so it runs before
// their destructors free them.
struct Retirement {
  bool pending = false;
  ~Retirement() {
    if (!pending) return;
    closeHandle(cityDB.exchange(nullptr).get(), "city");
    closeHandle(asnDB.exchange(nullptr).get(), "ASN");
  }
} retirement;

}  // namespace

std::unique_ptr<mmdb::Reader> openMMDB(const std::string& path) {
  auto opened = mmdb::Reader::open(path);
  if (!opened) logging::fatal(opened.error().message);
  logging::print(fmt::format("Database {} has been loaded\n", path));
  return std::move(*opened);
}

void Setup(const std::string& city_path, const std::string& asn_path) {
  std::unique_ptr<mmdb::Reader> old_city = cityDB.exchange(openMMDB(city_path));
  std::unique_ptr<mmdb::Reader> old_asn = asnDB.exchange(openMMDB(asn_path));
  generation.fetch_add(1, std::memory_order_release);
  retirement.pending = false;
  if (!old_city && !old_asn) return;
  base::synchronize();  // every lookup that could see an old handle has ended
  closeHandle(old_city.get(), "city");
  closeHandle(old_asn.get(), "ASN");
}

void CloseDBs() {
  logging::print("Closing dbs...");
  retirement.pending = true;
}

}  // namespace korvel::models
