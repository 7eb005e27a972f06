// korvel: tells each caller what the server sees of it.
#include <cstdio>
#include <cstdlib>

#include "cmd/app.h"
#include "internal/setting/setting.h"
#include "lib/base/grace_period.h"
#include "lib/log/log.h"
#include "models/databases.h"
#include "router/setup/routes.h"
#include "router/setup/template.h"
#include "service/geo.h"

int main(int argc, char** argv) {
  using namespace korvel;
  // The engine mode is fixed before anything else runs.
  auto mode = http::mode_from_environment(productTexts());
  if (!mode) {
    std::fprintf(stderr, "%s\n", mode.error().message.c_str());
    return 1;
  }
  setting::Setup(argc, argv);
  const auto& s = *setting::appSettings;
  models::Setup(s.GeodbPath.City, s.GeodbPath.ASN);

  service::SetLookupCache(s.LookupCacheEntries);  // before the workers start
  App app;
  app.workers = std::make_unique<http::WorkerPool>(0, s.AccessLogBufferBytes);
  base::set_grace_period([&app] { app.workers->synchronize(); });

  setupEngine(app, *mode);
  router::SetupTemplate(*app.engine, s);
  router::Setup(*app.engine, s);
  setupTelemetry(app);
  if (!s.BindAddress.empty()) runTCPServer(app);
  if (!s.TLSAddress.empty()) runTLSServer(app);
  if (!s.AdminAddress.empty()) runAdminServer(app);
  runHandler(app);
  app.workers->flush_lines();  // the access-log lines the workers hold: a graceful exit loses none
  // Listener tasks, the instances replaced by reloads and the workers may still be
  // winding down: end without running the destructors of `app` and the other state
  // they read.
  std::fflush(nullptr);
  std::_Exit(0);
}
