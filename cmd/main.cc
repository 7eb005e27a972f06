// korvel: tells each caller what the server sees of it.
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <semaphore>

#include "cmd/acme.h"
#include "cmd/app.h"
#include "internal/setting/setting.h"
#include "lib/base/descriptors.h"
#include "lib/base/grace_period.h"
#include "lib/base/line_buffer.h"
#include "lib/http/server/cpu_quota.h"
#include "lib/log/log.h"
#include "router/setup/routes.h"
#include "router/setup/template.h"

namespace {

// Writes the access-log lines the workers hold, waiting for them at most `limit` in
// all: a worker that a handler still holds writes its lines never.
void flushHeldLines(http::WorkerPool& workers, std::chrono::milliseconds limit) {
  // Shared with the tasks, which may run after this returns.
  auto flushed = std::make_shared<std::counting_semaphore<>>(0);
  for (std::size_t i = 0; i < workers.size(); ++i)
    boost::asio::post(workers.context(i), [flushed] {
      base::thread_lines().flush();
      flushed->release();
    });
  const auto until = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = 0; i < workers.size(); ++i)
    if (!flushed->try_acquire_until(until)) return;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel;
  // Before any descriptor is opened: none may take the number of a closed standard one.
  base::open_closed_standard_descriptors();
  const std::size_t fileLimit = base::raise_descriptor_limit();
  // The engine mode is fixed before anything else runs.
  auto mode = http::mode_from_environment(productTexts());
  if (!mode) {
    std::fprintf(stderr, "%s\n", mode.error().message.c_str());
    return 1;
  }
  setting::Setup(argc, argv);
  const auto& s = *setting::appSettings;
  App app(s);
  app.databases.copyFolder = s.DatabaseCopyDir;
  app.databases.Setup(s.GeodbPath.City, s.GeodbPath.ASN);
  // -access-log-batch: what a pass holds is written at its end, and at the latest when
  // it reaches 64 KiB (PIPE_BUF for a pipe or a socket).
  app.workers = std::make_unique<http::WorkerPool>(
      s.WorkerCount ? s.WorkerCount : http::default_worker_count(),
      s.AccessLogBatch ? std::size_t{64} << 10 : s.AccessLogBufferBytes,
      s.AccessLogBatch ? http::LineFlush::each_pass : http::LineFlush::idle_or_interval);
  base::set_grace_period([&app] { app.workers->synchronize(); });

  setupAccessLog(app);
  setupEngine(app, *mode);
  router::SetupTemplate(*app.engine, s);
  router::Setup(*app.engine, s, app.lookups);
  setupHostNames(app);
  setupTelemetry(app);
  if (!s.TLSAddress.empty())
    app.certificates = std::make_shared<http::CertificateStore>(s.TLSPolicy.empty() ? http::TlsPolicy::openssl_default
                                                                                    : http::TlsPolicy::intermediate);
  if (!s.ACMEDomains.empty()) setupACME(app);
  setupDescriptors(app, fileLimit);
  setupConnectionCaps(app);
  if (!s.BindAddress.empty()) runTCPServer(app);
  if (!s.TLSAddress.empty()) runTLSServer(app);
  if (!s.AdminAddress.empty()) runAdminServer(app);
  if (app.acme) app.acme->Start();
  if (runHandler(app)) return 0;  // every connection has ended: ~App tears down in order
  // A connection outlived the shutdown bound. Its handler may hold a worker, which no
  // join could wait for, and the servers cannot go while connections on the workers
  // read them: the process ends without destroying `app`, once the workers that are
  // free have written their lines.
  flushHeldLines(*app.workers, std::chrono::milliseconds(200));
  stopAccessLog(app);
  std::fflush(nullptr);
  std::_Exit(0);
}
