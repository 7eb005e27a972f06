// Telemetry: korvel's counters, kept per thread, and the metrics page made from them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/request_observer.h"
#include "lib/http/server/connection_observer.h"

namespace korvel::telemetry {

enum class Database { city, asn };
enum class ReloadOutcome { success, template_kept, failed };
enum class Listener { tcp, tls, admin };

// Counts one lookup in `db`, and a failure when `failed`. Any thread; lock-free.
void CountLookup(Database db, bool failed) noexcept;
// Counts one completed reload, and sets the gauge of a failed one (-reload-failure
// keep: the running databases or key pair serve on) until the next reload that is
// not. Any thread.
void CountReload(ReloadOutcome outcome) noexcept;
// Shows the failed outcome and the gauge on the metrics page (with -reload-failure
// keep; without it a failed reload ends the process). Before serving.
void ShowReloadFailures() noexcept;

// Counts the engine's requests by route, status class and protocol, and their
// latency. SetupRoutes names the routes (the engine's patterns, in order); call it
// once before serving.
http::RequestObserver& Requests();
void SetupRoutes(std::vector<std::string> patterns);

// The observer of one listener's server instances: its connections, and whether
// one of its instances is accepting.
class ListenerObserver final : public http::ConnectionObserver {
 public:
  explicit ListenerObserver(Listener listener) : listener_(listener) {}
  void accepted() noexcept override;
  void refused() noexcept override;
  void tls_handshake_failed() noexcept override;
  void listening(bool on) noexcept override;
  void opened(http::ConnectionProtocol protocol) noexcept override;
  void closed(http::ConnectionProtocol protocol) noexcept override;
  // True while at least one instance of the listener accepts connections.
  bool accepting() const noexcept { return accepting_.load(std::memory_order_acquire) > 0; }

 private:
  Listener listener_;
  std::atomic<int> accepting_{0};
};
ListenerObserver& ListenerOf(Listener listener);

// What the metrics page shows of one open database.
struct DatabaseFigures {
  Database db;
  std::uint64_t build_epoch;
  std::uint64_t node_count;
};

// The metrics page in the Prometheus text format: every counter summed over the
// threads, the databases' figures and the process's own, and the seconds left until
// `tlsNotAfter` (seconds since the epoch) when it is not 0. Any thread.
std::string Metrics(const std::vector<DatabaseFigures>& databases, std::int64_t tlsNotAfter = 0);

// The rate limit's families, to follow Metrics(): requests refused, and the clients
// its table holds of how many it may.
std::string RateLimitMetrics(std::uint64_t refused, std::size_t clients, std::size_t table);

// The connection caps' family, to follow Metrics(): connections closed at once after
// accept, a sample for each cap that is set (-max-connections, and
// -max-connections-per-client).
std::string ConnectionCapMetrics(std::optional<std::uint64_t> total, std::optional<std::uint64_t> perClient);

// korvel_build_info{version="..."} 1, to append to the metrics page.
std::string BuildInfoMetrics(std::string_view version);

// The HTTP/2 held-memory bound's figures, to append to the metrics page: the
// connections closed for it, the bytes held now and the bound (0: none, and no
// bound's figure).
std::string HeldMemoryMetrics(std::uint64_t closed, std::size_t held, std::size_t limit);

// The access log's figures, to append to the metrics page: the lines it dropped.
std::string AccessLogMetrics(std::uint64_t droppedLines);

}  // namespace korvel::telemetry
