// A bare server for load tests: every request is answered 200 "127.0.0.1".
//   http_server_bench [address] [workers]   (default 127.0.0.1:8080, one per CPU)
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "lib/http/server/server.h"

namespace {

class FixedAnswer final : public http::Handler {
 public:
  void serve(http::Request&, http::Response& response) override {
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = "127.0.0.1";
  }
};

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // inherited by every thread started below

  http::WorkerPool pool(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0);
  FixedAnswer handler;
  http::ServerSettings settings;
  settings.address = argc > 1 ? argv[1] : "127.0.0.1:8080";
  http::Server server(pool, settings, handler);
  std::thread listener([&] {
    auto r = server.serve();
    if (!r && !http::is_server_closed(r.error())) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      std::_Exit(1);
    }
  });
  std::fprintf(stderr, "listening on port %u with %zu workers\n", server.wait_until_listening(), pool.size());
  int sig = 0;
  sigwait(&stop, &sig);
  (void)server.shutdown();
  listener.join();
  return 0;
}
