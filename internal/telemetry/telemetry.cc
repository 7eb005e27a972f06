/*
 * Counts what the server does in one flat array of sharded counters and turns the sums into
 * Prometheus text. The observers and Count functions work out a slot number and add to it, while
 * Metrics sums the slots once and hands that one vector to the write functions, which find their
 * figures by the same arithmetic. Enum values serve as indices into the label arrays, so both must
 * keep the same order. Route names are the exception to counting without locks: SetupRoutes
 * replaces them unguarded, so it must run before requests or scrapes do. The smaller functions at
 * the end render figures their caller passes in and touch no shared state.
 */
#include "internal/telemetry/telemetry.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "internal/telemetry/process_figures.h"
#include "lib/metrics/exposition.h"
#include "lib/metrics/sharded_counters.h"

namespace korvel::telemetry {
namespace {

// Slot layout of the one set of counters. Routes beyond maxRoutes (the table has ten)
// are counted with the last one.
constexpr std::size_t maxRoutes = 30;
// 32 rows: 0 to 29 for routes, 30 for the 404 and 31 for redirects. The two special rows stay put
// however many routes are set up.
constexpr std::size_t routeRows = maxRoutes + 2;  // the routes, the engine's 404, its redirects
constexpr std::size_t classes = 5;                // 1xx to 5xx
// The order is the one protocolIndex returns, and writeRequests takes the label from here by that
// index.
constexpr std::array<std::string_view, 3> protocols{"HTTP/1.0", "HTTP/1.1", "HTTP/2.0"};
// Latency bucket bounds in seconds and nanoseconds.
constexpr std::array<double, 14> bounds{0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                        0.01,    0.025,  0.05,    0.1,    0.25,  1,      10};
// The same bounds as above, entry by entry (0.00025 s is 250'000 ns). This array picks the bucket
// and the other one is printed, so a change to one alone would mislabel the counts. Both must stay
// ascending, as on_request does a binary search here.
constexpr std::array<std::int64_t, 14> boundsNs{50'000,      100'000,     250'000,       500'000,       1'000'000,
                                                2'500'000,   5'000'000,   10'000'000,    25'000'000,    50'000'000,
                                                100'000'000, 250'000'000, 1'000'000'000, 10'000'000'000};
constexpr std::array<std::string_view, 2> databases{"city", "asn"};
// Indexed by ReloadOutcome. "failed" must stay last, because Metrics hides it by ending its loop
// one entry early.
constexpr std::array<std::string_view, 3> outcomes{"success", "template_kept", "failed"};
constexpr std::array<std::string_view, 3> listeners{"tcp", "tls", "admin"};
constexpr std::array<std::string_view, 3> connectionProtocols{"http1", "http1_tls", "h2"};

// Each start is the previous one plus the size of the block before it, so a block that grows moves
// those after it. With the present sizes: requests from 0, buckets from 480, the latency sum at
// 495, lookups from 496, reloads from 500, listeners from 503, and 530 slots in total.
constexpr std::size_t requestSlots = 0;
constexpr std::size_t requestCount = routeRows * classes * protocols.size();
constexpr std::size_t bucketSlots = requestSlots + requestCount;
// One bucket more than there are bounds: the extra one takes latencies above the last bound.
constexpr std::size_t latencySumSlot = bucketSlots + bounds.size() + 1;
constexpr std::size_t lookupSlots = latencySumSlot + 1;  // [db][0: lookups, 1: failures]
constexpr std::size_t reloadSlots = lookupSlots + 2 * databases.size();
// Per listener: accepted, refused, TLS handshake failures, opened[3], closed[3].
constexpr std::size_t perListener = 3 + 2 * connectionProtocols.size();
constexpr std::size_t listenerSlots = reloadSlots + outcomes.size();
constexpr std::size_t slotCount = listenerSlots + listeners.size() * perListener;

// Made on first use, by a count or a scrape, whichever comes first; the initialisation of a local
// static is thread-safe. The size is fixed then, so slot numbers must stay below slotCount.
metrics::ShardedCounters& counters() {
  static metrics::ShardedCounters* c = new metrics::ShardedCounters(slotCount);  // outlives every thread
  return *c;
}

// Has no lock: SetupRoutes writes it and writeRequests reads it. on_request stays away from it and
// uses routeCount alone.
std::vector<std::string>& routeNames() {
  static std::vector<std::string> names;
  return names;
}

std::atomic<std::size_t> routeCount{0};  // of routeNames(), at most maxRoutes
std::atomic<bool> lastReloadFailed{false};
std::atomic<bool> reloadFailuresShown{false};

// A protocol text that is neither HTTP/2.0 nor HTTP/1.0 counts as HTTP/1.1, so the index is in
// range for whatever a request carries.
std::size_t protocolIndex(std::string_view proto) noexcept {
  if (proto == "HTTP/2.0") return 2;
  return proto == "HTTP/1.0" ? 0 : 1;
}

// For the TLS listener (index 1) and offset 2, handshake failures, this gives 503 + 9 + 2 = 514.
std::size_t listenerSlot(Listener l, std::size_t offset) noexcept {
  return listenerSlots + static_cast<std::size_t>(l) * perListener + offset;
}

// Keeps no state of its own: what it counts goes to counters(), so one instance can serve
// concurrent threads.
class RequestCounter final : public http::RequestObserver {
 public:
  void on_request(std::size_t route, const http::Request& request, const http::Response& response,
                  std::int64_t latency_ns) noexcept override {
    const std::size_t routes = routeCount.load(std::memory_order_relaxed);
    // Starts from the row for requests without a route, which also stays the choice for a real
    // route number while no routes are set up (routes is 0). Otherwise a number past the table
    // falls on the last named row, so the request is still counted.
    std::size_t row = route == redirect ? maxRoutes + 1 : maxRoutes;
    if (route < routes)
      row = route;
    else if (route != not_found && route != redirect && routes > 0)
      row = routes - 1;
    // The clamp keeps the index within 0 to 4 whatever the status: 404 gives 3, an unset 0 counts
    // as 1xx, and 700 as 5xx. Without it an odd status would land in another route's slots.
    const std::size_t cls = static_cast<std::size_t>(std::clamp(response.status / 100, 1, 5) - 1);
    metrics::ShardedCounters& c = counters();
    // Row, then class, then protocol, the last varying fastest. Route 4 answered 404 over
    // HTTP/1.1: (4 * 5 + 3) * 3 + 1 = slot 70. writeRequests repeats this formula, so change both
    // together.
    c.add(requestSlots + (row * classes + cls) * protocols.size() + protocolIndex(request.proto));
    // Finds the first bound not below the latency, which makes bounds inclusive as Prometheus's
    // "le" is: 50'000 ns goes to bucket 0, 50'001 ns to bucket 1, and anything above 10 s to
    // bucket 14.
    const std::size_t bucket =
        static_cast<std::size_t>(std::lower_bound(boundsNs.begin(), boundsNs.end(), latency_ns) - boundsNs.begin());
    c.add(bucketSlots + bucket);
    // A negative latency adds nothing; cast as it is, it would become a huge unsigned number and
    // spoil the sum for good.
    c.add(latencySumSlot, static_cast<std::uint64_t>(std::max<std::int64_t>(latency_ns, 0)));
  }
};

void writeRequests(metrics::TextWriter& w, const std::vector<std::uint64_t>& v) {
  w.family("korvel_http_requests_total", "counter",
           "Requests answered by the public listeners, by route (\"none\": the 404 of a path without one, "
           "\"redirect\": a trailing-slash redirect), status class and protocol.");
  const auto& names = routeNames();
  for (std::size_t row = 0; row < routeRows; ++row) {
    // Empty marks an ordinary row, whose label comes from the names. Rows without a name are
    // skipped, and names past the thirtieth are never reached, their requests being counted in row
    // 29.
    std::string_view route = row == maxRoutes ? "none" : row == maxRoutes + 1 ? "redirect" : "";
    if (route.empty()) {
      if (row >= names.size()) continue;
      route = names[row];
    }
    for (std::size_t cls = 0; cls < classes; ++cls)
      for (std::size_t p = 0; p < protocols.size(); ++p) {
        const std::uint64_t n = v[requestSlots + (row * classes + cls) * protocols.size() + p];
        // A combination not yet seen gets no sample, which spares the page up to 480 lines of
        // mostly zeros. A series therefore appears with its first request instead of starting at
        // 0.
        if (n == 0) continue;
        const char code[4] = {static_cast<char>('1' + cls), 'x', 'x', '\0'};
        w.sample("korvel_http_requests_total", {{"route", route}, {"status_class", code}, {"protocol", protocols[p]}},
                 n);
      }
  }
  w.family("korvel_http_request_duration_seconds", "histogram",
           "Time from the engine's entry to the end of a response's building, for the requests counted above.");
  // The slots hold each request once, in its own bucket, not cumulatively. The sum is kept in
  // whole nanoseconds and becomes seconds here: 1'500'000'000 is written as 1.5.
  w.histogram("korvel_http_request_duration_seconds", bounds,
              std::span<const std::uint64_t>(v.data() + bucketSlots, bounds.size() + 1),
              static_cast<double>(v[latencySumSlot]) / 1e9);
}

void writeConnections(metrics::TextWriter& w, const std::vector<std::uint64_t>& v) {
  const struct {
    const char* name;
    const char* help;
    std::size_t offset;
  } totals[] = {
      {"korvel_connections_accepted_total", "Connections accepted, by listener.", 0},
      {"korvel_connections_refused_total", "Connections lost to a failed accept (such as too many open files).", 1},
      {"korvel_tls_handshake_failures_total", "TLS handshakes that failed (each logged), by listener.", 2},
  };
  // A family's samples must stand together in the text format, hence the loop over families
  // outside and over listeners inside. The offsets are those the ListenerObserver methods add to.
  for (const auto& t : totals) {
    w.family(t.name, "counter", t.help);
    for (std::size_t l = 0; l < listeners.size(); ++l) {
      if (t.offset == 2 && static_cast<Listener>(l) != Listener::tls) continue;  // only it does TLS
      w.sample(t.name, {{"listener", listeners[l]}}, v[listenerSlot(static_cast<Listener>(l), t.offset)]);
    }
  }
  w.family("korvel_open_connections", "gauge",
           "Connections open, by listener and protocol (a TLS connection once its handshake is done).");
  for (std::size_t l = 0; l < listeners.size(); ++l)
    for (std::size_t p = 0; p < connectionProtocols.size(); ++p) {
      // Open connections are not stored but derived: opened minus closed. Both slots can only
      // grow, so threads need just add to them.
      const auto listener = static_cast<Listener>(l);
      const std::uint64_t opened = v[listenerSlot(listener, 3 + p)];
      const std::uint64_t closed = v[listenerSlot(listener, 3 + connectionProtocols.size() + p)];
      // The TLS listener speaks HTTP/1.1 or HTTP/2 over TLS, the others plain HTTP/1.x.
      if ((listener == Listener::tls) != (p != 0)) continue;
      // The clamp to 0 matters because the subtraction is unsigned: a close summed without its
      // open would otherwise show as an enormous gauge. Four pairs get here: tcp with http1, tls
      // with http1_tls and with h2, admin with http1.
      w.sample("korvel_open_connections", {{"listener", listeners[l]}, {"protocol", connectionProtocols[p]}},
               static_cast<std::int64_t>(opened >= closed ? opened - closed : 0));
    }
}

// The lookup counters are written for both databases even at 0, whereas build time and nodes come
// from `open` and have a sample just for the databases listed there. `open` is walked twice to
// keep each family's samples together.
void writeDatabases(metrics::TextWriter& w, const std::vector<std::uint64_t>& v,
                    const std::vector<DatabaseFigures>& open) {
  w.family("korvel_db_lookups_total", "counter", "Lookups, by database.");
  for (std::size_t d = 0; d < databases.size(); ++d)
    w.sample("korvel_db_lookups_total", {{"database", databases[d]}}, v[lookupSlots + 2 * d]);
  w.family("korvel_db_lookup_failures_total", "counter", "Lookups that failed (each logged), by database.");
  for (std::size_t d = 0; d < databases.size(); ++d)
    w.sample("korvel_db_lookup_failures_total", {{"database", databases[d]}}, v[lookupSlots + 2 * d + 1]);
  w.family("korvel_db_build_timestamp_seconds", "gauge", "Build time of the open database, from its metadata.");
  for (const auto& f : open)
    w.sample("korvel_db_build_timestamp_seconds", {{"database", databases[static_cast<std::size_t>(f.db)]}},
             f.build_epoch);
  w.family("korvel_db_nodes", "gauge", "Search-tree nodes of the open database, from its metadata.");
  for (const auto& f : open)
    w.sample("korvel_db_nodes", {{"database", databases[static_cast<std::size_t>(f.db)]}}, f.node_count);
}

void writeReloadFailed(metrics::TextWriter& w) {
  w.family("korvel_reload_failed", "gauge",
           "1 when the last reload failed and the running databases or key pair serve on, 0 otherwise.");
  w.sample("korvel_reload_failed", {}, std::uint64_t{lastReloadFailed.load(std::memory_order_relaxed)});
}

// Read afresh at each scrape. When the figures cannot be had, the families are left out
// altogether, since zeros would look like real measurements.
void writeProcess(metrics::TextWriter& w) {
  const auto p = readProcessFigures();
  if (!p) return;
  w.family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
  w.sample("process_cpu_seconds_total", {}, p->cpu_seconds);
  w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  w.sample("process_resident_memory_bytes", {}, p->resident_bytes);
  w.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  w.sample("process_virtual_memory_bytes", {}, p->virtual_bytes);
  w.family("process_open_fds", "gauge", "Number of open file descriptors.");
  w.sample("process_open_fds", {}, p->open_fds);
  w.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  w.sample("process_max_fds", {}, p->max_fds);
  w.family("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
  w.sample("process_start_time_seconds", {}, p->start_time_seconds);
}

}  // namespace

// A failed lookup adds to both slots, so lookups include failures and the ratio of the two is the
// failure rate. For "asn" (index 1) these are slots 498 and 499.
void CountLookup(Database db, bool failed) noexcept {
  const std::size_t d = static_cast<std::size_t>(db);
  counters().add(lookupSlots + 2 * d);
  if (failed) counters().add(lookupSlots + 2 * d + 1);
}

// The flag follows the latest outcome: success and template_kept both clear it. Count and flag are
// two separate relaxed steps, so a scrape in between may show one without the other.
void CountReload(ReloadOutcome outcome) noexcept {
  counters().add(reloadSlots + static_cast<std::size_t>(outcome));
  lastReloadFailed.store(outcome == ReloadOutcome::failed, std::memory_order_relaxed);
}

// One way: nothing here sets it back. It governs display alone; CountReload records failures
// regardless, so those counted earlier appear once this is called.
void ShowReloadFailures() noexcept { reloadFailuresShown.store(true, std::memory_order_relaxed); }

http::RequestObserver& Requests() {
  static RequestCounter observer;
  return observer;
}

// The names keep their full length while the count is capped, so on_request never picks an
// ordinary row beyond 29. Calling it again would put new names on rows that still hold the old
// routes' counts.
void SetupRoutes(std::vector<std::string> patterns) {
  routeNames() = std::move(patterns);
  routeCount = std::min(routeNames().size(), maxRoutes);
}

void ListenerObserver::accepted() noexcept { counters().add(listenerSlot(listener_, 0)); }
void ListenerObserver::refused() noexcept { counters().add(listenerSlot(listener_, 1)); }
void ListenerObserver::tls_handshake_failed() noexcept { counters().add(listenerSlot(listener_, 2)); }
// A running balance, not a flag, so several calls with true need as many with false to return to
// the start. It lives in the observer and not in counters(), which only adds up.
void ListenerObserver::listening(bool on) noexcept { accepting_.fetch_add(on ? 1 : -1, std::memory_order_acq_rel); }
// Pass the same protocol here and to closed(): the gauge subtracts per protocol, so a mismatch
// would leave one showing a connection too many and the other, held at 0, hiding one.
void ListenerObserver::opened(http::ConnectionProtocol p) noexcept {
  counters().add(listenerSlot(listener_, 3 + static_cast<std::size_t>(p)));
}
void ListenerObserver::closed(http::ConnectionProtocol p) noexcept {
  counters().add(listenerSlot(listener_, 3 + connectionProtocols.size() + static_cast<std::size_t>(p)));
}

// The array is indexed by the enum's value, so its order must match Listener's. Callers asking for
// the same listener share one observer and thus its balance of listening(); the observers are
// never deleted, so references to them stay valid until the process ends.
ListenerObserver& ListenerOf(Listener listener) {
  static ListenerObserver* all[] = {new ListenerObserver(Listener::tcp), new ListenerObserver(Listener::tls),
                                    new ListenerObserver(Listener::admin)};
  return *all[static_cast<std::size_t>(listener)];
}

std::string Metrics(const std::vector<DatabaseFigures>& open, std::int64_t tlsNotAfter) {
  // The counts are read one after the other while threads add: a gauge made of two
  // of them may be off by the connections opened or closed meanwhile (never below 0).
  const std::vector<std::uint64_t> v = counters().sums();
  std::string out;
  metrics::TextWriter w(out);
  writeRequests(w, v);
  writeDatabases(w, v, open);
  // Loaded once, so the help text, the outcomes listed and the korvel_reload_failed family agree
  // within a page even if ShowReloadFailures runs meanwhile.
  const bool failures = reloadFailuresShown.load(std::memory_order_relaxed);
  w.family("korvel_reloads_total", "counter",
           failures ? "Reloads on SIGHUP that completed, by outcome (template_kept: the template file failed and the "
                      "previous one serves on; failed: a database or the key pair could not be opened and the "
                      "running ones serve on)."
                    : "Reloads on SIGHUP that completed, by outcome (template_kept: the template file failed and the "
                      "previous one serves on).");
  // !failures counts as 1 when failures are hidden: 3 - 1 leaves success and template_kept, and 3
  // - 0 adds failed.
  for (std::size_t o = 0; o < outcomes.size() - !failures; ++o)
    w.sample("korvel_reloads_total", {{"outcome", outcomes[o]}}, v[reloadSlots + o]);
  if (failures) writeReloadFailed(w);
  writeConnections(w, v);
  // 0 stands for no certificate and drops the family. Otherwise it is Unix time in seconds, and
  // the signed difference may go below zero: a certificate that ran out a minute ago gives -60.
  if (tlsNotAfter != 0) {
    w.family("korvel_tls_certificate_expiry_seconds", "gauge",
             "Seconds until the TLS listener's certificate expires (negative once it has).");
    w.sample("korvel_tls_certificate_expiry_seconds", {}, tlsNotAfter - static_cast<std::int64_t>(std::time(nullptr)));
  }
  writeProcess(w);
  return out;
}

std::string RateLimitMetrics(std::uint64_t refused, std::size_t clients, std::size_t table) {
  std::string out;
  metrics::TextWriter w(out);
  w.family("korvel_rate_limited_total", "counter", "Requests refused with 429 by -rate-limit.");
  w.sample("korvel_rate_limited_total", {}, refused);
  w.family("korvel_rate_limit_clients", "gauge", "Client addresses the rate limit's table holds.");
  w.sample("korvel_rate_limit_clients", {}, static_cast<std::uint64_t>(clients));
  w.family("korvel_rate_limit_table_size", "gauge", "Client addresses the rate limit's table may hold.");
  w.sample("korvel_rate_limit_table_size", {}, static_cast<std::uint64_t>(table));
  return out;
}

// An empty optional leaves its cap's sample out, while a 0 is written as 0, so a reader can tell a
// cap not reported from one never exceeded. The family line is written in either case.
std::string ConnectionCapMetrics(std::optional<std::uint64_t> total, std::optional<std::uint64_t> perClient) {
  std::string out;
  metrics::TextWriter w(out);
  w.family("korvel_connections_over_cap_total", "counter",
           "Connections closed at once after accept, by the cap they were past (-max-connections, "
           "-max-connections-per-client).");
  if (total) w.sample("korvel_connections_over_cap_total", {{"cap", "max_connections"}}, *total);
  if (perClient) w.sample("korvel_connections_over_cap_total", {{"cap", "max_connections_per_client"}}, *perClient);
  return out;
}

// The number carries nothing; the label does, which lets a query join the version to other series.
std::string BuildInfoMetrics(std::string_view version) {
  std::string out;
  metrics::TextWriter w(out);
  w.family("korvel_build_info", "gauge", "Always 1; the label tells the version of the korvel that runs.");
  w.sample("korvel_build_info", {{"version", version}}, std::uint64_t{1});
  return out;
}

std::string HeldMemoryMetrics(std::uint64_t closed, std::size_t held, std::size_t limit) {
  std::string out;
  metrics::TextWriter w(out);
  w.family("korvel_http2_connections_closed_total", "counter",
           "HTTP/2 connections closed by korvel for what they held, by reason: held_memory, among those holding the "
           "most of unsent answers when all held more than -h2-held-memory-limit.");
  w.sample("korvel_http2_connections_closed_total", {{"reason", "held_memory"}}, closed);
  w.family("korvel_http2_held_memory_bytes", "gauge",
           "Bytes of unsent answers and their requests that HTTP/2 connections hold, within 64 KiB per worker.");
  w.sample("korvel_http2_held_memory_bytes", {}, static_cast<std::uint64_t>(held));
  // A limit of 0 omits the family, so a graph does not show a bound of zero bytes; the closed and
  // held figures are written regardless.
  if (limit > 0) {
    w.family("korvel_http2_held_memory_limit_bytes", "gauge", "The bound of -h2-held-memory-limit.");
    w.sample("korvel_http2_held_memory_limit_bytes", {}, static_cast<std::uint64_t>(limit));
  }
  return out;
}

std::string AccessLogMetrics(std::uint64_t droppedLines) {
  std::string out;
  metrics::TextWriter w(out);
  w.family("korvel_access_log_dropped_lines_total", "counter",
           "Access-log lines dropped: the log's reader did not take them in time, or the file could not grow.");
  w.sample("korvel_access_log_dropped_lines_total", {}, droppedLines);
  return out;
}

}  // namespace korvel::telemetry
