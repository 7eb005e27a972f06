// App: korvel's process state, which main owns: settings, databases, engine, worker pool and listeners.
#pragma once

#include <chrono>
#include <memory>

#include "internal/setting/setting.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/log_sink.h"
#include "lib/http/engine.h"
#include "lib/http/limits/connection_caps.h"
#include "lib/http/server/descriptor_budget.h"
#include "lib/http/server/held_memory.h"
#include "lib/http/server/server.h"
#include "lib/http/server/worker_pool.h"
#include "lib/http/tls/certificate_store.h"
#include "models/databases.h"
#include "service/geo.h"

namespace korvel {

class ACMEManager;

// Built by main, which owns it, then written by the main flow only: at start-up, then
// by the signal loop. What serves reads it through the references it was given: the
// routes the lookups, the engine its page template (which the reload replaces).
//
// Destroyed in order at a graceful exit (see ~App): the servers first, the instances
// replaced by reloads with them, then the workers, then the engine and the admin
// listener's answers, then the databases, explicitly closed.
struct App {
  // No listener started, no database open; the lookup cache's size from `settings`.
  explicit App(const setting::settings& settings);
  // Only after shutDownListeners() has drained every instance (true): no connection
  // is left on the workers, and every listener task has been joined. A listener task
  // still running ends the process (std::terminate).
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const setting::settings& appSettings;
  // Read by every lookup; the reload sequence opens new files into it.
  models::Databases databases;
  const service::Lookups lookups;
  // The buckets of -rate-limit, which the engine holds requests to; nullptr without it.
  std::unique_ptr<http::limits::RateLimiter> rateLimiter;
  // The engine holds the page template, installed by router::SetupTemplate.
  std::unique_ptr<http::Engine> engine;
  // Where the access-log lines go (standard output), never waiting for its reader.
  std::shared_ptr<base::LogSink> accessLog;
  // The admin listener's answers (liveness, readiness, metrics), when it is configured.
  std::unique_ptr<http::Handler> adminHandler;
  // The bound on what the TLS listener's HTTP/2 connections hold for clients that do
  // not read (-h2-held-memory-limit); before the workers, whose sweeps it posts, so
  // it goes after them.
  http::HeldMemory heldMemory;
  std::unique_ptr<http::WorkerPool> workers;
  // The client's host names under -reverse-dns, which the engine reads: a resolver on
  // each worker's loop, torn down once the workers have stopped and before they go.
  std::unique_ptr<http::HostNameSource> hostNames;
  // The descriptors the listeners' instances and connections may take (setupDescriptors).
  http::DescriptorBudget descriptors;
  // The connections the public listeners hold against -max-connections and
  // -max-connections-per-client, across reloads; nullptr without either. Goes after
  // the workers, where a report of refusals may wait.
  std::unique_ptr<http::limits::ConnectionCaps> connectionCaps;
  // The instances serving each configured listener now; nullptr when not configured.
  std::shared_ptr<http::Server> tcpServer;
  std::shared_ptr<http::Server> tlsServer;
  std::shared_ptr<http::Server> adminServer;
  // The TLS listener's certificate (the -tls-crt pair or the ACME CA's); nullptr
  // without TLS. The ACME client that keeps it current, with -acme-domains.
  std::shared_ptr<http::CertificateStore> certificates;
  std::unique_ptr<ACMEManager> acme;
  // What the plain listener calls: the engine behind HTTP-01's answers; nullptr: the engine.
  std::unique_ptr<http::Handler> tcpHandler;
  // Each listener's task and the instances that reloads replaced (cmd/listeners.cc).
  struct Listeners;
  std::unique_ptr<Listeners> listeners;
};

// Makes app.accessLog: the -access-log file (a start-up failure to open it is fatal) or
// standard output, its dropped lines reported on standard error.
void setupAccessLog(App& app);
// SIGUSR1 with -access-log: the workers' held lines go to the file open now, then the
// path is opened anew (created when a rotation renamed it away) and takes its place;
// a failure is logged and the old file kept. Without -access-log it does nothing.
void reopenAccessLog(App& app);
// At exit, once the workers have handed over their lines: writes what the log's queue
// holds for at most accessLogStopBound, and reports the lines dropped.
inline constexpr std::chrono::seconds accessLogStopBound{1};
void stopAccessLog(App& app);

// korvel's names in the engine's texts: the mode variable KORVEL_MODE, the unknown-mode
// error, the debug lines' tag.
const http::ProductTexts& productTexts();

// Builds app.engine: mode, access-log layer, safety net, client-address rule, and the
// rate limit when it is configured.
void setupEngine(App& app, http::Mode mode);

// Sizes app.descriptors from the process's open-files limit, less what is open now,
// before any listener starts; the public listeners keep a reserve free for reloads,
// the admin listener and the log, and the admin listener a part of it.
void setupDescriptors(App& app, std::size_t fileLimit);

// With -max-connections or -max-connections-per-client, after setupDescriptors:
// app.connectionCaps, which the plain and TLS listeners (never the admin listener)
// admit their connections by.
void setupConnectionCaps(App& app);

// With -reverse-dns, after the routes: app.hostNames, given to the engine. A resolver
// that cannot start (no /etc/resolv.conf, say) ends the process.
void setupHostNames(App& app);

// With -acme-domains, after setupEngine: app.acme, serving the stored certificate
// (or none yet) through app.certificates, and the HTTP-01 answers before the engine.
// A folder or roots file that cannot be used ends the process. Start the client's
// thread (app.acme->Start()) after the listeners.
void setupACME(App& app);

// Create a fresh server instance, store it in `app` and start its listener task.
void runTCPServer(App& app);
void runTLSServer(App& app);
void runAdminServer(App& app);

// The observer of a listener's connections while the admin listener is configured
// (nullptr otherwise). setupTelemetry builds app.adminHandler and switches the
// request figures on for the admin listener (after the routes are set up).
http::ConnectionObserver* listenerObserver(const App& app, telemetry::Listener listener);
void setupTelemetry(App& app);

// Restarts every started listener in the order of start-up: the current instance stops
// accepting (its task logs its stopping line) and hands its listening socket to a fresh
// instance (whose starting line follows), so no connection attempt is refused; the old
// instance finishes its connections in the background. With -reload-failure keep the
// TLS listener's key pair is loaded first, and a pair that cannot be loaded leaves its
// instance serving (logged, and false returned).
bool restartListeners(App& app);

// Shuts every started listener down gracefully, the instances replaced by reloads
// included: each stops accepting (stopping lines in the order of start-up), then its
// connections get the longest connection deadline to finish; a listener with
// connections left after it logs "<kind> server forced to shutdown: context deadline
// exceeded". True when every instance has drained: no connection is left.
bool shutDownListeners(App& app);

// The reload sequence: databases, page template, then the listeners. On the main flow.
void reload(App& app);

// The signal loop: reload on SIGHUP, shut down on SIGINT or SIGTERM; returns after
// the shutdown's listeners part, with shutDownListeners' answer, once "Closing dbs..."
// is logged.
bool runHandler(App& app);

}  // namespace korvel
