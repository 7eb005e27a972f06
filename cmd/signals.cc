#include <signal.h>

#include "cmd/app.h"
#include "cmd/database_watch.h"
#include "cmd/service_manager.h"
#include "cmd/signal_queue.h"
#include "lib/log/log.h"
#include "router/setup/template.h"

namespace korvel {
namespace {

bool shutdown(App& app) {
  logging::print("Shutting down...");
  const bool drained = shutDownListeners(app);
  app.databases.CloseDBs();  // closed when the App goes, after the workers
  return drained;
}

}  // namespace

void reload(App& app) {
  const auto& s = app.appSettings;
  app.workers->flush_lines();  // the lines of the requests answered before the signal come first
  app.databases.CloseDBs();
  bool failed = false;
  if (!s.KeepOnReloadFailure) {
    app.databases.Setup(s.GeodbPath.City, s.GeodbPath.ASN);  // a failure ends the process
  } else if (auto reopened = app.databases.Reopen(s.GeodbPath.City, s.GeodbPath.ASN); !reopened) {
    logging::print("Reload failed: database " + reopened.error().message + "; the running databases serve on");
    failed = true;
  }
  const bool templateLoaded = router::SetupTemplate(*app.engine, s);
  failed = !restartListeners(app) || failed;
  telemetry::CountReload(failed           ? telemetry::ReloadOutcome::failed
                         : templateLoaded ? telemetry::ReloadOutcome::success
                                          : telemetry::ReloadOutcome::template_kept);
}

bool runHandler(App& app) {
  static SignalQueue queue;
  queue.notify({SIGHUP, SIGINT, SIGTERM});
  if (!app.appSettings.AccessLogPath.empty()) queue.notify({SIGUSR1});  // otherwise its default effect stays
  // After the registration: the watch sends SIGHUP. It ends (its thread joined) when
  // the loop returns.
  const auto watch = watchDatabases(app.appSettings);
  notifyReady(app);  // after the registration: a service manager may send SIGHUP from now on
  for (;;) {
    const int sig = queue.wait();
    if (sig == SIGUSR1) {
      reopenAccessLog(app);
      continue;
    }
    if (sig == SIGHUP) {
      notifyReloading();
      reload(app);
      notifyReady(app);
      continue;
    }
    notifyStopping();
    return shutdown(app);
  }
}

}  // namespace korvel
