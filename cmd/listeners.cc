#include <thread>

#include "cmd/app.h"
#include "lib/http/server/server_error.h"
#include "internal/setting/setting.h"
#include "lib/log/log.h"

namespace korvel {

std::shared_ptr<http::Server> tcpServer;
std::shared_ptr<http::Server> tlsServer;

namespace {

http::ServerSettings serverSettings(const std::string& address) {
  const auto& s = *setting::appSettings;
  http::ServerSettings out;
  out.address = address;
  out.read_timeout = s.Server.ReadTimeout;
  out.write_timeout = s.Server.WriteTimeout;
  return out;
}

// The listener task: serves its own instance until it is shut down; any other end of
// serving is fatal for the process. The starting line is written before the task runs,
// so the lines of a reload keep their order however late the new thread is scheduled.
// The task serving the current instance of each listener, kept so that the previous
// one (whose serving has returned once its instance was shut down) is joined, and its
// stopping line written, before a new one starts or the process ends.
std::thread tcpTask;
std::thread tlsTask;

template <class Serve>
void startListener(std::thread& task, std::shared_ptr<http::Server> server, const char* starting,
                   const char* stopping, const std::string& address, Serve serve) {
  if (task.joinable()) task.join();
  logging::print(std::string(starting) + address);
  task = std::thread([server, stopping, serve] {
    base::Result<void> result = serve(*server);
    if (result || http::is_server_closed(result.error())) {
      logging::print(stopping);
      return;
    }
    logging::fatal(result.error().message);
  });
}

}  // namespace

void joinListenerTasks() {
  for (std::thread* task : {&tcpTask, &tlsTask})
    if (task->joinable()) task->join();
}

void runTCPServer() {
  const std::string& address = setting::appSettings->BindAddress;
  tcpServer = std::make_shared<http::Server>(*workers, serverSettings(address), *engine);
  startListener(tcpTask, tcpServer, "Starting TCP server listening on ", "Stopping TCP server...", address,
                [](http::Server& s) { return s.serve(); });
}

void runTLSServer() {
  const auto& s = *setting::appSettings;
  tlsServer = std::make_shared<http::Server>(*workers, serverSettings(s.TLSAddress), *engine);
  startListener(tlsTask, tlsServer, "Starting TLS server listening on ", "Stopping TLS server...", s.TLSAddress,
                [crt = s.TLSCrtPath, key = s.TLSKeyPath](http::Server& srv) { return srv.serve_tls(crt, key); });
}

}  // namespace korvel
