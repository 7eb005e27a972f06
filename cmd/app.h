// The process-wide state of korvel's main flow: engine, worker pool and listeners.
#pragma once

#include <memory>

#include "lib/http/engine.h"
#include "lib/http/server/server.h"
#include "lib/http/server/worker_pool.h"

namespace korvel {

// Written by the main flow only: at start-up, then by the signal loop.
extern std::unique_ptr<http::Engine> engine;
extern std::unique_ptr<http::WorkerPool> workers;
extern std::shared_ptr<http::Server> tcpServer;
extern std::shared_ptr<http::Server> tlsServer;

// Builds `engine`: mode, access-log layer, safety net, client-address rule.
void setupEngine(http::Mode mode);

// Create a fresh server instance, store it and start its listener task.
void runTCPServer();
void runTLSServer();

// Waits for the listener tasks of instances already shut down to end.
void joinListenerTasks();

// The signal loop: reload on SIGHUP, shut down on SIGINT or SIGTERM; returns after
// the shutdown has completed.
void runHandler();

}  // namespace korvel
