// App: korvel's process state, which main owns: engine, worker pool and listeners.
#pragma once

#include <memory>

#include "internal/telemetry/telemetry.h"
#include "lib/http/engine.h"
#include "lib/http/server/server.h"
#include "lib/http/server/worker_pool.h"

namespace korvel {

// Built by main, which owns it, then written by the main flow only: at start-up, then
// by the signal loop. The process ends without destroying it (see cmd/main.cc), so the
// listener tasks, the instances draining in the background and the workers never see
// the state they read go away.
struct App {
  App();  // no listener started
  // Destroying it while a listener task runs ends the process (std::terminate).
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::unique_ptr<http::WorkerPool> workers;
  std::unique_ptr<http::Engine> engine;
  // The instances serving each configured listener now; nullptr when not configured.
  std::shared_ptr<http::Server> tcpServer;
  std::shared_ptr<http::Server> tlsServer;
  std::shared_ptr<http::Server> adminServer;
  // Each listener's task and the instances that reloads replaced (cmd/listeners.cc).
  struct Listeners;
  std::unique_ptr<Listeners> listeners;
};

// korvel's names in the engine's texts: the mode variable KORVEL_MODE, the unknown-mode
// error, the debug lines' tag.
const http::ProductTexts& productTexts();

// Builds app.engine: mode, access-log layer, safety net, client-address rule.
void setupEngine(App& app, http::Mode mode);

// Create a fresh server instance, store it in `app` and start its listener task.
void runTCPServer(App& app);
void runTLSServer(App& app);
void runAdminServer(App& app);

// The admin listener's answers; the observer of a listener's connections while the
// admin listener is configured (nullptr otherwise); the request figures switched on
// for it (after the routes are set up).
http::Handler& adminHandler();
http::ConnectionObserver* listenerObserver(telemetry::Listener listener);
void setupTelemetry(App& app);

// Restarts every started listener in the order of start-up: the current instance stops
// accepting (its task logs its stopping line) and hands its listening socket to a fresh
// instance (whose starting line follows), so no connection attempt is refused; the old
// instance finishes its connections in the background.
void restartListeners(App& app);

// Shuts every started listener down gracefully, the instances replaced by reloads
// included: each stops accepting (stopping lines in the order of start-up), then its
// connections get the longest connection deadline to finish; a listener with
// connections left after it logs "<kind> server forced to shutdown: context deadline
// exceeded".
void shutDownListeners(App& app);

// The reload sequence: databases, page template, then the listeners. On the main flow.
void reload(App& app);

// The signal loop: reload on SIGHUP, shut down on SIGINT or SIGTERM; returns after
// the shutdown has completed.
void runHandler(App& app);

}  // namespace korvel
