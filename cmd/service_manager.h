// Service-manager notifications: what korvel tells systemd about its state (sd_notify).
#pragma once

namespace korvel {

struct App;

// Each one sends its message to the socket named by NOTIFY_SOCKET and does nothing
// when korvel was not started by a service manager (the variable is unset). The first
// message that cannot be sent is logged; a failure never stops the service. Main flow
// only.

// READY=1 once every started listener accepts; sends nothing when a listener failed
// to listen (the process is ending). Blocks until then.
void notifyReady(const App& app);
// RELOADING=1, with the monotonic time that newer service managers ask for.
void notifyReloading();
// STOPPING=1.
void notifyStopping();

}  // namespace korvel
