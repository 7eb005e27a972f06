#include "models/databases.h"

#include <fmt/format.h>

#include "lib/base/grace_period.h"
#include "lib/log/log.h"

namespace korvel::models {

namespace {

// The last generation any Setup gave: a worker's lookup cache is keyed by it, and
// values unique in the process keep one instance's results from answering for another
// (the tests make several).
std::atomic<std::uint64_t> lastGeneration{0};

void closeHandle(std::unique_ptr<mmdb::Reader> handle, const char* what) {
  if (!handle) return;
  auto closed = handle->close();
  if (!closed) logging::print(fmt::format("Error closing {} db: {}", what, closed.error().message));
}

// The flags name the databases' kinds: a City file given as -geoip2-asn (or the
// reverse) is served all the same, every answer of its kind empty, so the operator
// is told, after the file's loaded line.
void warnOfType(const mmdb::Reader& db, const std::string& path, bool city) {
  const std::string_view type = db.metadata().database_type;
  if (city ? HoldsCityRecords(type) : HoldsASNRecords(type)) return;
  logging::print(
      fmt::format("Warning: the {} database {} is of type \"{}\", which holds no {} records: its "
                  "answers will be empty",
                  city ? "city" : "ASN", path, type, city ? "City" : "ASN"));
}

}  // namespace

bool HoldsCityRecords(std::string_view type) noexcept {
  return type.find("City") != std::string_view::npos || type.find("Enterprise") != std::string_view::npos;
}

bool HoldsASNRecords(std::string_view type) noexcept {
  return type.find("ASN") != std::string_view::npos || type.find("ISP") != std::string_view::npos;
}

base::Result<std::unique_ptr<mmdb::Reader>> openReader(const std::string& path, const std::string& copyFolder) {
  auto opened = mmdb::Reader::open(path, copyFolder);
  if (!opened && opened.error().code == mmdb::Errc::copy_folder) {
    logging::print(opened.error().message + "; keeping the copy in memory");
    opened = mmdb::Reader::open(path);
  }
  return opened;
}

std::unique_ptr<mmdb::Reader> openMMDB(const std::string& path, const std::string& copyFolder) {
  auto opened = openReader(path, copyFolder);
  if (!opened) logging::fatal(opened.error().message);
  logging::print(fmt::format("Database {} has been loaded\n", path));
  return std::move(*opened);
}

Databases::~Databases() {
  closeHandle(cityDB.exchange(nullptr), "city");
  closeHandle(asnDB.exchange(nullptr), "ASN");
}

void Databases::Setup(const std::string& city_path, const std::string& asn_path) {
  std::unique_ptr<mmdb::Reader> city = openMMDB(city_path, copyFolder);
  warnOfType(*city, city_path, true);
  std::unique_ptr<mmdb::Reader> old_city = cityDB.exchange(std::move(city));
  std::unique_ptr<mmdb::Reader> asn = openMMDB(asn_path, copyFolder);
  warnOfType(*asn, asn_path, false);
  std::unique_ptr<mmdb::Reader> old_asn = asnDB.exchange(std::move(asn));
  generation_.store(lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
  if (!old_city && !old_asn) return;
  base::synchronize();  // every lookup that could see an old handle has ended
  closeHandle(std::move(old_city), "city");
  closeHandle(std::move(old_asn), "ASN");
}

base::Result<void> Databases::Reopen(const std::string& city_path, const std::string& asn_path) {
  auto city = openReader(city_path, copyFolder);
  if (!city) return base::Error{city.error().code, city_path + ": " + city.error().message};
  auto asn = openReader(asn_path, copyFolder);
  if (!asn) return base::Error{asn.error().code, asn_path + ": " + asn.error().message};
  logging::print(fmt::format("Database {} has been loaded\n", city_path));
  warnOfType(**city, city_path, true);
  logging::print(fmt::format("Database {} has been loaded\n", asn_path));
  warnOfType(**asn, asn_path, false);
  std::unique_ptr<mmdb::Reader> old_city = cityDB.exchange(std::move(*city));
  std::unique_ptr<mmdb::Reader> old_asn = asnDB.exchange(std::move(*asn));
  generation_.store(lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
  base::synchronize();  // every lookup that could see an old handle has ended
  closeHandle(std::move(old_city), "city");
  closeHandle(std::move(old_asn), "ASN");
  return {};
}

void Databases::CloseDBs() { logging::print("Closing dbs..."); }

}  // namespace korvel::models
