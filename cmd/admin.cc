#include "cmd/app.h"
#include "internal/setting/setting.h"
#include "internal/telemetry/admin_handler.h"
#include "internal/telemetry/telemetry.h"
#include "models/databases.h"

namespace korvel {
namespace {

using telemetry::Listener;
using telemetry::ListenerOf;

// Why korvel is not ready, or the empty text when it is.
std::string readiness() {
  const auto& s = *setting::appSettings;
  if (models::cityDB.get() == nullptr) return "city database is not open";
  if (models::asnDB.get() == nullptr) return "ASN database is not open";
  if (!s.BindAddress.empty() && !ListenerOf(Listener::tcp).accepting())
    return "TCP server is not accepting connections on " + s.BindAddress;
  if (!s.TLSAddress.empty() && !ListenerOf(Listener::tls).accepting())
    return "TLS server is not accepting connections on " + s.TLSAddress;
  return {};
}

// Runs on a worker inside a request, so the handles read stay open until it ends.
std::string metricsPage() {
  std::vector<telemetry::DatabaseFigures> open;
  if (const mmdb::Reader* city = models::cityDB.get())
    open.push_back({telemetry::Database::city, city->metadata().build_epoch, city->metadata().node_count});
  if (const mmdb::Reader* asn = models::asnDB.get())
    open.push_back({telemetry::Database::asn, asn->metadata().build_epoch, asn->metadata().node_count});
  return telemetry::Metrics(open);
}

}  // namespace

http::Handler& adminHandler() {
  static telemetry::AdminHandler handler(readiness, metricsPage);
  return handler;
}

http::ConnectionObserver* listenerObserver(Listener listener) {
  return setting::appSettings->AdminAddress.empty() ? nullptr : &ListenerOf(listener);
}

void setupTelemetry(App& app) {
  if (setting::appSettings->AdminAddress.empty()) return;  // nothing would read the figures
  telemetry::SetupRoutes(app.engine->route_patterns());
  app.engine->set_observer(&telemetry::Requests());
}

}  // namespace korvel
