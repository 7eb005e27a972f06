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

void shutdown(App& app) {
  logging::print("Shutting down...");
  shutDownListeners(app);
  models::CloseDBs();
}

}  // namespace

void reload(App& app) {
  const auto& s = *setting::appSettings;
  app.workers->flush_lines();  // the lines of the requests answered before the signal come first
  models::CloseDBs();
  models::Setup(s.GeodbPath.City, s.GeodbPath.ASN);
  const bool templateLoaded = router::SetupTemplate(*app.engine, s);
  restartListeners(app);
  telemetry::CountReload(templateLoaded ? telemetry::ReloadOutcome::success : telemetry::ReloadOutcome::template_kept);
}

void runHandler(App& app) {
  static SignalQueue queue;
  queue.notify({SIGHUP, SIGINT, SIGTERM});
  const auto watch = watchDatabases();  // after the registration: the watch sends SIGHUP
  notifyReady(app);                     // after the registration: a service manager may send SIGHUP from now on
  for (;;) {
    if (queue.wait() == SIGHUP) {
      notifyReloading();
      reload(app);
      notifyReady(app);
      continue;
    }
    notifyStopping();
    shutdown(app);
    return;
  }
}

}  // namespace korvel
