#include "cmd/app.h"
#include "internal/telemetry/admin_handler.h"
#include "internal/telemetry/telemetry.h"

namespace korvel {
namespace {

using telemetry::Listener;
using telemetry::ListenerOf;

// Why korvel is not ready, or the empty text when it is.
std::string readiness(const App& app) {
  const auto& s = app.appSettings;
  if (app.databases.cityDB.get() == nullptr) return "city database is not open";
  if (app.databases.asnDB.get() == nullptr) return "ASN database is not open";
  if (s.BindAddress.empty() && s.TLSAddress.empty())
    return "no public listener is configured (-bind and -tls-bind are empty)";
  if (!s.BindAddress.empty() && !ListenerOf(Listener::tcp).accepting())
    return "TCP server is not accepting connections on " + s.BindAddress;
  if (!s.TLSAddress.empty() && !ListenerOf(Listener::tls).accepting())
    return "TLS server is not accepting connections on " + s.TLSAddress;
  return {};
}

// Runs on a worker inside a request, so the handles read stay open until it ends.
std::string metricsPage(const models::Databases& databases, const http::limits::RateLimiter* limiter,
                        const http::limits::ConnectionCaps* caps, const http::CertificateStore* certificates,
                        const base::LogSink* accessLog, const http::HeldMemory& heldMemory) {
  std::vector<telemetry::DatabaseFigures> open;
  if (const mmdb::Reader* city = databases.cityDB.get())
    open.push_back({telemetry::Database::city, city->metadata().build_epoch, city->metadata().node_count});
  if (const mmdb::Reader* asn = databases.asnDB.get())
    open.push_back({telemetry::Database::asn, asn->metadata().build_epoch, asn->metadata().node_count});
  std::string page = telemetry::Metrics(open, certificates ? certificates->not_after() : 0);
  if (limiter) page += telemetry::RateLimitMetrics(limiter->refused(), limiter->clients(), limiter->settings().table);
  if (caps) {
    using http::limits::Cap;
    auto refused = [caps](Cap cap, std::size_t limit) {
      return limit == 0 ? std::nullopt : std::optional<std::uint64_t>(caps->refused(cap));
    };
    page += telemetry::ConnectionCapMetrics(refused(Cap::total, caps->settings().total),
                                            refused(Cap::per_client, caps->settings().per_client));
  }
  if (accessLog) page += telemetry::AccessLogMetrics(accessLog->dropped_lines());
  page += telemetry::HeldMemoryMetrics(heldMemory.let_go_count(), heldMemory.total(), heldMemory.limit());
  page += telemetry::BuildInfoMetrics(setting::version);
  return page;
}

}  // namespace

http::ConnectionObserver* listenerObserver(const App& app, Listener listener) {
  return app.appSettings.AdminAddress.empty() ? nullptr : &ListenerOf(listener);
}

void setupTelemetry(App& app) {
  if (app.appSettings.AdminAddress.empty()) return;  // nothing would read the figures
  // The admin listener's connections end before the App's databases go (~App).
  app.adminHandler = std::make_unique<telemetry::AdminHandler>(
      [&app] { return readiness(app); },
      [&app] {
        return metricsPage(app.databases, app.rateLimiter.get(), app.connectionCaps.get(), app.certificates.get(),
                           app.accessLog.get(), app.heldMemory);
      });
  telemetry::SetupRoutes(app.engine->route_patterns());
  if (app.appSettings.KeepOnReloadFailure) telemetry::ShowReloadFailures();
  app.engine->set_observer(&telemetry::Requests());
}

}  // namespace korvel
