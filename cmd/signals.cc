#include <signal.h>

#include "cmd/app.h"
#include "cmd/signal_queue.h"
#include "internal/setting/setting.h"
#include "lib/log/log.h"
#include "models/databases.h"
#include "router/setup/template.h"

namespace korvel {
namespace {

// Graceful shutdown of one instance; the failure to close its socket is only logged.
void shutDown(const std::shared_ptr<http::Server>& server, const char* forced) {
  if (!server) return;
  if (auto r = server->shutdown(); !r) logging::print(std::string(forced) + r.error().message);
}

void reload() {
  const auto& s = *setting::appSettings;
  models::CloseDBs();
  models::Setup(s.GeodbPath.City, s.GeodbPath.ASN);
  router::SetupTemplate(*engine);
  if (!s.BindAddress.empty()) {
    shutDown(tcpServer, "TCP server forced to shutdown: ");
    runTCPServer();
  }
  if (!s.TLSAddress.empty()) {
    shutDown(tlsServer, "TLS server forced to shutdown: ");
    runTLSServer();
  }
}

void shutdown() {
  const auto& s = *setting::appSettings;
  logging::print("Shutting down...");
  if (!s.BindAddress.empty()) shutDown(tcpServer, "TCP server forced to shutdown: ");
  if (!s.TLSAddress.empty()) shutDown(tlsServer, "TLS server forced to shutdown: ");
  joinListenerTasks();
  models::CloseDBs();
}

}  // namespace

void runHandler() {
  static SignalQueue queue;
  queue.notify({SIGHUP, SIGINT, SIGTERM});
  for (;;) {
    if (queue.wait() == SIGHUP) {
      reload();
      continue;
    }
    shutdown();
    return;
  }
}

}  // namespace korvel
