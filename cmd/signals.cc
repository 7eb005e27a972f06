#include <signal.h>

#include "cmd/app.h"
#include "cmd/database_watch.h"
#include "cmd/service_manager.h"
#include "cmd/signal_queue.h"
#include "internal/setting/setting.h"
#include "lib/log/log.h"
#include "models/databases.h"
#include "router/setup/template.h"

namespace korvel {
namespace {

void shutdown() {
  logging::print("Shutting down...");
  shutDownListeners();
  models::CloseDBs();
}

}  // namespace

void reload() {
  const auto& s = *setting::appSettings;
  workers->flush_lines();  // the lines of the requests answered before the signal come first
  models::CloseDBs();
  models::Setup(s.GeodbPath.City, s.GeodbPath.ASN);
  const bool templateLoaded = router::SetupTemplate(*engine);
  restartListeners();
  telemetry::CountReload(templateLoaded ? telemetry::ReloadOutcome::success : telemetry::ReloadOutcome::template_kept);
}

void runHandler() {
  static SignalQueue queue;
  queue.notify({SIGHUP, SIGINT, SIGTERM});
  const auto watch = watchDatabases();  // after the registration: the watch sends SIGHUP
  notifyReady();                        // after the registration: a service manager may send SIGHUP from now on
  for (;;) {
    if (queue.wait() == SIGHUP) {
      notifyReloading();
      reload();
      notifyReady();
      continue;
    }
    notifyStopping();
    shutdown();
    return;
  }
}

}  // namespace korvel
