#include <algorithm>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "cmd/acme.h"
#include "cmd/app.h"
#include "lib/base/descriptors.h"
#include "lib/base/grace_period.h"
#include "lib/http/server/memory_quota.h"
#include "lib/http/server/server_error.h"
#include "lib/http/tls/tls_context.h"
#include "lib/log/log.h"

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors a reload opens while the old ones are still open (both databases and
// their copies, the template, the key pair, the fresh instances' own) and the log's,
// with room to spare; and those the admin listener's connections may take of them.
constexpr std::size_t descriptorReserve = 96;
constexpr std::size_t adminDescriptors = 32;
// The most client addresses the per-client connection cap's table holds at once.
constexpr std::size_t maxCapClients = 10'000'000;

// The headroom of each listener: the public ones leave the whole reserve free, the
// admin listener the part a reload needs. Small limits keep half of what is usable.
std::size_t descriptorHeadroom(const App& app, telemetry::Listener listener) {
  const std::size_t limit = app.descriptors.limit();
  const std::size_t reserve = limit == SIZE_MAX ? descriptorReserve : std::min(descriptorReserve, limit / 2);
  return listener == telemetry::Listener::admin ? reserve - reserve * adminDescriptors / descriptorReserve : reserve;
}

http::ServerSettings serverSettings(App& app, const std::string& address, telemetry::Listener listener) {
  const auto& s = app.appSettings;
  http::ServerSettings out;
  out.address = address;
  out.read_timeout = s.Server.ReadTimeout;
  out.write_timeout = s.Server.WriteTimeout;
  out.observer = listenerObserver(app, listener);
  out.descriptors = &app.descriptors;
  out.descriptor_headroom = descriptorHeadroom(app, listener);
  out.held_memory = &app.heldMemory;
  if (listener != telemetry::Listener::admin) out.caps = app.connectionCaps.get();
  out.proxy_protocol = (listener == telemetry::Listener::tcp && s.ProxyProtocol) ||
                       (listener == telemetry::Listener::tls && s.TLSProxyProtocol);
  if (out.proxy_protocol) out.proxy_peers = s.TrustedProxyList;
  return out;
}

// An instance replaced by a restart, finishing its connections in the background.
struct Draining {
  std::shared_ptr<http::Server> server;
  Clock::time_point since;
};

// One listener: the instance serving its address now, the task serving that instance,
// and the instances that restarts replaced.
struct Listener {
  const char* kind;                             // "TCP", "TLS" or "admin", as the log lines name it
  std::string setting::settings::*address;      // its field of appSettings
  std::shared_ptr<http::Server> App::*current;  // its slot in the App
  std::function<base::Result<void>(const App&, http::Server&)> serve;
  telemetry::Listener figures;
  std::unique_ptr<http::Handler> App::*handler = nullptr;  // its slot in the App; the engine when nullptr
  std::thread task{};
  std::vector<Draining> draining{};
};

// Creates a fresh instance on the listener's address, accepting on `socket` when the
// previous instance handed it over, and starts its task: it serves the instance until
// it is shut down; any other end of serving is fatal for the process. The starting
// line is written before the task runs, so the lines of a reload keep their order
// however late the new thread is scheduled.
// A TLS listener given `context` (a reload that loaded the key pair first) serves
// with it rather than reading the files again.
void start(App& app, Listener& l, http::ListeningSocket socket,
           std::shared_ptr<boost::asio::ssl::context> context = nullptr) {
  const std::string& address = app.appSettings.*l.address;
  std::shared_ptr<http::Server>& current = app.*l.current;
  current = std::make_shared<http::Server>(*app.workers, serverSettings(app, address, l.figures),
                                           l.handler && app.*l.handler ? *(app.*l.handler) : *app.engine);
  current->adopt(std::move(socket));
  std::string starting = std::string("Starting ") + l.kind + " server listening on " + address;
  // What runs, where a scraper's operator looks first.
  if (l.figures == telemetry::Listener::admin) starting += " (korvel " + std::string(setting::version) + ")";
  logging::print(starting);
  l.task = std::thread([&app, server = current, &l, context = std::move(context)]() mutable {
    base::Result<void> result =
        context ? server->serve_tls(std::move(context), app.certificates) : l.serve(app, *server);
    if (result || http::is_server_closed(result.error())) {
      logging::print(std::string("Stopping ") + l.kind + " server...");
      return;
    }
    logging::fatal(result.error().message);
  });
}

// Waits for the task whose instance has stopped serving, so its stopping line is
// written before anything that follows.
void join(Listener& l) {
  if (l.task.joinable()) l.task.join();
}

}  // namespace

// The three listeners and the order in which they were started, which reloads and the
// shutdown keep.
struct App::Listeners {
  Listener tcp{"TCP",
               &setting::settings::BindAddress,
               &App::tcpServer,
               [](const App&, http::Server& s) { return s.serve(); },
               telemetry::Listener::tcp,
               &App::tcpHandler};
  Listener tls{"TLS", &setting::settings::TLSAddress, &App::tlsServer,
               [](const App& app, http::Server& s) {
                 if (app.acme) return s.serve_tls(app.certificates);
                 return s.serve_tls(app.appSettings.TLSCrtPath, app.appSettings.TLSKeyPath, app.certificates);
               },
               telemetry::Listener::tls};
  // The public listeners' deadlines, its own handler, which writes no access-log line.
  Listener admin{"admin",
                 &setting::settings::AdminAddress,
                 &App::adminServer,
                 [](const App&, http::Server& s) { return s.serve(); },
                 telemetry::Listener::admin,
                 &App::adminHandler};
  std::vector<Listener*> started;
};

App::App(const setting::settings& settings)
    : appSettings(settings),
      lookups{databases, settings.LookupCacheEntries, settings.FullRecord, settings.LocalisedNames,
              settings.ReverseDNS},
      heldMemory(settings.H2HeldMemoryAuto ? http::usable_memory() / 4 : settings.H2HeldMemoryLimitBytes),
      listeners(std::make_unique<Listeners>()) {}

App::~App() {
  // The ACME client first: it may be publishing a certificate, which waits for the workers.
  acme.reset();
  // The servers, the instances replaced by reloads with them: every one has
  // drained and its task has been joined, so no connection or thread reads them.
  listeners.reset();
  tcpServer.reset();
  tlsServer.reset();
  adminServer.reset();
  // Then the workers, which write the access-log lines they hold as they stop; no
  // grace period can be waited for after them.
  base::set_grace_period(nullptr);
  if (workers) workers->stop();
  hostNames.reset();  // its resolvers' timers and sockets are on the workers' contexts
  workers.reset();
  stopAccessLog(*this);
  adminHandler.reset();
  tcpHandler.reset();
  engine.reset();
  // The databases last (their destructor): no thread looks up any more.
}

namespace {

void run(App& app, Listener& l) {
  app.listeners->started.push_back(&l);
  start(app, l, {});
}

}  // namespace

void setupDescriptors(App& app, std::size_t fileLimit) {
  const std::size_t open = base::open_descriptor_count();
  app.descriptors.set_limit(fileLimit == SIZE_MAX ? SIZE_MAX : fileLimit - std::min(open, fileLimit));
}

void setupConnectionCaps(App& app) {
  const auto& s = app.appSettings;
  if (s.MaxConnectionCount == 0 && s.MaxClientConnectionCount == 0) return;
  // Every address the per-client count holds holds a connection, and so a descriptor:
  // the table never needs more room than the descriptors, or the total cap, leave.
  std::size_t clients = std::min(app.descriptors.limit(), maxCapClients);
  if (s.MaxConnectionCount != 0) clients = std::min(clients, s.MaxConnectionCount);
  // A seed of the process's own keeps callers from choosing addresses that share a
  // stripe of the table.
  std::random_device entropy;
  const std::uint64_t seed = std::uint64_t{entropy()} << 32 | entropy();
  app.connectionCaps = std::make_unique<http::limits::ConnectionCaps>(
      http::limits::ConnectionCapSettings{s.MaxConnectionCount, s.MaxClientConnectionCount,
                                          std::max<std::size_t>(clients, 1), "-max-connections",
                                          "-max-connections-per-client"},
      seed);
}

void runTCPServer(App& app) { run(app, app.listeners->tcp); }
void runTLSServer(App& app) { run(app, app.listeners->tls); }
void runAdminServer(App& app) { run(app, app.listeners->admin); }

bool restartListeners(App& app) {
  const auto& s = app.appSettings;
  bool restarted = true;
  for (Listener* l : app.listeners->started) {
    std::shared_ptr<boost::asio::ssl::context> context;
    // With -acme-domains the certificate is the ACME client's, not files to reload.
    if (l == &app.listeners->tls && s.KeepOnReloadFailure && !app.acme) {
      // The key pair is read before the instance serving is replaced, so a pair that
      // cannot be loaded leaves that instance serving with the pair it has.
      auto loaded = http::load_server_context(s.TLSCrtPath, s.TLSKeyPath);
      if (!loaded) {
        logging::print("Reload failed: key pair " + s.TLSCrtPath + ", " + s.TLSKeyPath + ": " + loaded.error().message +
                       "; the TLS server keeps the key pair it has");
        restarted = false;
        continue;
      }
      context = std::move(*loaded);
    }
    std::shared_ptr<http::Server>& current = app.*l->current;
    // The socket stays open from one instance to the next: connection attempts wait
    // in its backlog meanwhile and none is refused.
    http::ListeningSocket socket = current->hand_over();
    join(*l);
    std::erase_if(l->draining, [](const Draining& d) { return d.server->drained(); });
    l->draining.push_back({std::move(current), Clock::now()});
    start(app, *l, std::move(socket), std::move(context));
  }
  return restarted;
}

bool shutDownListeners(App& app) {
  const auto& s = app.appSettings;
  // Every instance, current or replaced, gives its connections the longest of the
  // connection deadlines from the start of its shutdown to finish; one that holds on
  // beyond it does not hold the end of the process.
  auto bound = std::max(s.Server.ReadTimeout, s.Server.WriteTimeout);
  Clock::time_point deadline = Clock::now() + bound;
  for (Listener* l : app.listeners->started) {
    (app.*l->current)->begin_shutdown();
    join(*l);
  }
  bool drained = true;
  for (Listener* l : app.listeners->started) {
    base::Result<void> result = (app.*l->current)->shutdown(deadline);
    for (const Draining& old : l->draining)
      if (auto r = old.server->shutdown(old.since + bound); !r && result) result = r;
    if (!result) logging::print(std::string(l->kind) + " server forced to shutdown: " + result.error().message);
    // A close failure of the listening socket leaves the connections drained.
    drained =
        drained && (app.*l->current)->drained() &&
        std::all_of(l->draining.begin(), l->draining.end(), [](const Draining& d) { return d.server->drained(); });
  }
  return drained;
}

}  // namespace korvel
