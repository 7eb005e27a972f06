#include <cassert>

#include "cmd/app.h"
#include "lib/dns/reverse_resolver.h"
#include "lib/log/log.h"

namespace korvel {
namespace {

// The engine's host names under -reverse-dns: one resolver per worker, on its
// io_context, so that a request's lookup runs and resumes on the worker serving it.
class WorkerHostNames final : public http::HostNameSource {
 public:
  void add(boost::asio::io_context& context, std::unique_ptr<dns::ReverseResolver> resolver) {
    resolvers_.push_back({&context, std::move(resolver)});
  }

  bool find(const netaddr::Address& address, http::HostName& out) override {
    const dns::HostName* found = here().find(address);
    if (!found) return false;
    out.name = found->name;
    out.confirmed = found->confirmed;
    return true;
  }

  void wait(const netaddr::Address& address, http::Resume resume) override {
    here().wait(address, [resume = std::move(resume)](const dns::HostName& found) {
      resume(http::HostName{found.name, found.confirmed});
    });
  }

 private:
  // The resolver of the worker running this thread, found once per thread.
  dns::ReverseResolver& here() {
    thread_local const WorkerHostNames* owner = nullptr;
    thread_local dns::ReverseResolver* mine = nullptr;
    if (owner != this) {
      for (const Worker& w : resolvers_)
        if (w.context->get_executor().running_in_this_thread()) mine = w.resolver.get();
      owner = this;
    }
    assert(mine && "host names are asked for on a worker only");
    return *mine;
  }

  struct Worker {
    boost::asio::io_context* context;
    std::unique_ptr<dns::ReverseResolver> resolver;
  };
  std::vector<Worker> resolvers_;
};

}  // namespace

void setupHostNames(App& app) {
  const setting::settings& s = app.appSettings;
  if (!s.ReverseDNS) return;
  dns::ResolverOptions options;
  options.timeout = s.ReverseDNSTimeoutDuration;
  options.cache_entries = s.ReverseDNSCacheEntries;
  options.servers = s.DNSServerAddress;
  auto names = std::make_unique<WorkerHostNames>();
  for (std::size_t i = 0; i < app.workers->size(); ++i) {
    auto resolver = dns::ReverseResolver::create(app.workers->context(i), options);
    if (!resolver) logging::fatal("-reverse-dns: " + resolver.error().message);
    names->add(app.workers->context(i), std::move(*resolver));
  }
  app.engine->set_host_names(*names);
  app.hostNames = std::move(names);
}

}  // namespace korvel
