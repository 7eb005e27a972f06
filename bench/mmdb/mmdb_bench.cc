// Lookup plus decode of a GeoRecord and of an ASNRecord per address: our reader
// against libmaxminddb (MMDB_lookup_sockaddr, then MMDB_get_value for each field), on
// the real databases in data/ and one fixed list of addresses that have entries. Each
// benchmark reports the heap allocations per lookup (operator new is counted here).
// Our reader runs on three kinds of memory: a private copy in huge pages (as
// Reader::open's copy is once khugepaged has merged it, within a minute), a private
// copy in 4 KiB pages (as it is right after the open), and a shared mapping of the
// file (the page cache, as the reader used to read it).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <random>
#include <span>
#include <vector>

#include "lib/base/allocation_count.h"
#include "lib/mmdb/reader.h"
#include "models/asn_record.h"
#include "models/geo_record.h"

namespace {

constexpr std::size_t address_count = 4096;  // a power of two

enum class Memory { huge_pages, small_pages, file_mapping };

struct Target {
  std::unique_ptr<mmdb::Reader> ours;
  std::unique_ptr<mmdb::Reader> huge_pages;
  std::unique_ptr<mmdb::Reader> small_pages;
  std::unique_ptr<mmdb::Reader> file_mapping;
  MMDB_s lib{};
  std::vector<netaddr::Address> addresses;
  std::vector<sockaddr_storage> sockaddrs;
};

sockaddr_storage to_sockaddr(const netaddr::Address& a) {
  sockaddr_storage ss{};
  if (netaddr::has_ipv4_form(a)) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, a.bytes.data() + 12, 4);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, a.bytes.data(), 16);
  }
  return ss;
}

constexpr std::size_t huge_page = std::size_t{2} << 20;

// The file's bytes in memory of the kind `memory`, never freed.
std::span<const std::uint8_t> load(const char* path, Memory memory) {
  const int fd = ::open(path, O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  const auto size = static_cast<std::size_t>(st.st_size);
  void* p = memory == Memory::file_mapping
                ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0)
                : ::mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED && memory != Memory::file_mapping)  // on a huge-page boundary, as Reader::open's copy
    p = reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(p) + huge_page - 1) / huge_page * huge_page);
  if (p != MAP_FAILED && memory != Memory::file_mapping) {
    (void)::madvise(p, size, memory == Memory::huge_pages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    for (std::size_t got = 0; got < size;) {
      const ssize_t n = ::pread(fd, static_cast<char*>(p) + got, size - got, static_cast<off_t>(got));
      if (n <= 0) return {};
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (p == MAP_FAILED) return {};
  return {static_cast<const std::uint8_t*>(p), size};
}

std::unique_ptr<mmdb::Reader> from_memory(const char* path, Memory memory) {
  auto r = mmdb::Reader::from_bytes(load(path, memory));
  if (!r) std::cerr << path << ": " << r.error().message << '\n', std::exit(1);
  return std::move(*r);
}

// Opens `path` with both readers and picks addresses (three IPv4 to one IPv6) that
// have an entry, from a fixed seed.
Target* open(const char* path) {
  auto t = std::make_unique<Target>();
  auto ours = mmdb::Reader::open(path);
  if (!ours || MMDB_open(path, MMDB_MODE_MMAP, &t->lib) != MMDB_SUCCESS) {
    std::cerr << path << ": cannot open (run scripts/fetch-data, then run from the source root)\n";
    std::exit(1);
  }
  t->ours = std::move(*ours);
  t->huge_pages = from_memory(path, Memory::huge_pages);
  t->small_pages = from_memory(path, Memory::small_pages);
  t->file_mapping = from_memory(path, Memory::file_mapping);
  std::mt19937_64 rng(7);
  while (t->addresses.size() < address_count) {
    const std::uint64_t hi = rng(), lo = rng();
    netaddr::Address a =
        netaddr::ipv4_address(std::uint8_t(lo >> 24), std::uint8_t(lo >> 16), std::uint8_t(lo >> 8), std::uint8_t(lo));
    if (t->addresses.size() % 4 == 3) {
      for (int b = 0; b < 8; ++b)
        a.bytes[b] = std::uint8_t(hi >> (56 - 8 * b)), a.bytes[8 + b] = std::uint8_t(lo >> (8 * b));
      a.bytes[0] = static_cast<std::uint8_t>(0x20 | (a.bytes[0] & 0x0f));
    }
    auto found = t->ours->find(a);
    if (found && *found) t->addresses.push_back(a), t->sockaddrs.push_back(to_sockaddr(a));
  }
  return t.release();
}

Target& city() {
  static Target* t = open("data/GeoLite2-City.mmdb");
  return *t;
}
Target& asn() {
  static Target* t = open("data/GeoLite2-ASN.mmdb");
  return *t;
}

template <class F>
void run(benchmark::State& state, F lookup) {
  std::size_t i = 0;
  const long before = base::allocation_count();
  for (auto _ : state) lookup(i++ & (address_count - 1));
  state.counters["allocs_per_lookup"] = benchmark::Counter(static_cast<double>(base::allocation_count() - before) /
                                                           static_cast<double>(state.iterations()));
}

void get(MMDB_entry_s* entry, MMDB_entry_data_s* out, const char* const* path) {
  if (MMDB_aget_value(entry, out, path) != MMDB_SUCCESS) out->has_data = false;
  benchmark::DoNotOptimize(*out);
}

const mmdb::Reader& reader(const Target& t, Memory memory) {
  return memory == Memory::huge_pages    ? *t.huge_pages
         : memory == Memory::small_pages ? *t.small_pages
                                         : *t.file_mapping;
}

void OursCity(benchmark::State& state, Memory memory) {
  Target& t = city();
  const mmdb::Reader& db = reader(t, memory);
  run(state, [&](std::size_t i) {
    korvel::models::GeoRecord r;
    auto ok = db.lookup(t.addresses[i], r);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(r);
    // The two names an answer reads, as libmaxminddb's run gets them.
    auto country = r.Country.Names.get("en"), city = r.City.Names.get("en");
    benchmark::DoNotOptimize(country);
    benchmark::DoNotOptimize(city);
  });
}

void LibmaxminddbCity(benchmark::State& state) {
  Target& t = city();
  static const char* const paths[][4] = {{"country", "iso_code", nullptr},   {"country", "names", "en", nullptr},
                                         {"city", "names", "en", nullptr},   {"location", "latitude", nullptr},
                                         {"location", "longitude", nullptr}, {"location", "time_zone", nullptr},
                                         {"postal", "code", nullptr}};
  run(state, [&](std::size_t i) {
    int error = 0;
    auto r = MMDB_lookup_sockaddr(&t.lib, reinterpret_cast<const sockaddr*>(&t.sockaddrs[i]), &error);
    MMDB_entry_data_s data;
    if (r.found_entry)
      for (const auto& path : paths) get(&r.entry, &data, path);
  });
}

void OursASN(benchmark::State& state, Memory memory) {
  Target& t = asn();
  const mmdb::Reader& db = reader(t, memory);
  run(state, [&](std::size_t i) {
    korvel::models::ASNRecord r;
    auto ok = db.lookup(t.addresses[i], r);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(r);
  });
}

void LibmaxminddbASN(benchmark::State& state) {
  Target& t = asn();
  static const char* const paths[][2] = {{"autonomous_system_number", nullptr},
                                         {"autonomous_system_organization", nullptr}};
  run(state, [&](std::size_t i) {
    int error = 0;
    auto r = MMDB_lookup_sockaddr(&t.lib, reinterpret_cast<const sockaddr*>(&t.sockaddrs[i]), &error);
    MMDB_entry_data_s data;
    if (r.found_entry)
      for (const auto& path : paths) get(&r.entry, &data, path);
  });
}

// The time to open a database: reading it into the private copy and checking the
// metadata (the file comes from the page cache after the first round).
void Open(benchmark::State& state, const char* path) {
  for (auto _ : state) {
    auto r = mmdb::Reader::open(path);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK_CAPTURE(Open, city, "data/GeoLite2-City.mmdb")->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(Open, asn, "data/GeoLite2-ASN.mmdb")->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(OursCity, huge_pages, Memory::huge_pages);
BENCHMARK_CAPTURE(OursCity, small_pages, Memory::small_pages);
BENCHMARK_CAPTURE(OursCity, file_mapping, Memory::file_mapping);
BENCHMARK(LibmaxminddbCity);
BENCHMARK_CAPTURE(OursASN, huge_pages, Memory::huge_pages);
BENCHMARK_CAPTURE(OursASN, small_pages, Memory::small_pages);
BENCHMARK_CAPTURE(OursASN, file_mapping, Memory::file_mapping);
BENCHMARK(LibmaxminddbASN);

}  // namespace

BENCHMARK_MAIN();
