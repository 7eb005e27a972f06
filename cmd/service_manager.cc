#include "cmd/service_manager.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <cstring>
#include <string>

#include "cmd/app.h"
#include "lib/log/log.h"

namespace korvel {
namespace {

bool reported = false;

void notify(const std::string& message) {
  int r = sd_notify(0, message.c_str());
  if (r >= 0 || reported) return;
  reported = true;
  logging::print("Cannot notify the service manager: " + std::string(std::strerror(-r)));
}

}  // namespace

void notifyReady(const App& app) {
  // A started listener's task has listened by the time its instance reports a port;
  // port 0 means serving ended without listening, which is fatal for the process.
  for (const auto* server : {&app.tcpServer, &app.tlsServer, &app.adminServer})
    if (*server && (*server)->wait_until_listening() == 0) return;
  notify("READY=1");
}

void notifyReloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void notifyStopping() { notify("STOPPING=1"); }

}  // namespace korvel
