#include "lib/dns/reverse_resolver.h"

#include <ares.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cassert>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "lib/dns/message.h"
#include "lib/dns/reverse_name.h"
#include "lib/netaddr/address_hash.h"

namespace dns {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int class_in = 1;
constexpr std::size_t max_in_flight = 1024;
// Reads of one socket in a row before the others get their turn.
constexpr int reads_in_a_row = 16;

// A seed for the tables keyed by the addresses clients send.
std::uint64_t random_seed() {
  std::random_device entropy;
  return (std::uint64_t{entropy()} << 32) ^ entropy();
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

}  // namespace

struct ReverseResolver::Impl : std::enable_shared_from_this<Impl> {
  // One address's lookup in flight; c-ares holds a pointer to it until its query ends.
  struct Lookup {
    Impl* impl;
    netaddr::Address address;
    std::string name;  // the PTR query's name, then the host name being confirmed
    std::uint32_t ttl = 0;
    struct Waiter {
      std::uint64_t id;
      Done done;
    };
    std::vector<Waiter> waiters;
  };
  struct Deadline {
    Clock::time_point when;
    netaddr::Address address;
    std::uint64_t waiter;
  };
  // A socket of c-ares, watched for what c-ares wants of it.
  struct Watch {
    std::uint64_t id;
    asio::posix::stream_descriptor descriptor;
    bool want_read = false, want_write = false, reading = false, writing = false;
  };

  Impl(asio::io_context& on, const ResolverOptions& with)
      : context(on),
        options(with),
        cache(with.cache_entries, random_seed()),
        ares_timer(on),
        deadline_timer(on),
        lookups(0, netaddr::AddressHash{random_seed()}) {}

  ~Impl() {
    // Every query's callback runs now with ARES_EDESTRUCTION, and every socket is
    // reported closed; neither touches the lookups.
    if (channel) ares_destroy(channel);
    for (auto& [fd, watch] : watches) watch.descriptor.release();
  }

  base::Result<void> start() {
    ares_options o{};
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
    o.sock_state_cb = &Impl::socket_state;
    o.sock_state_cb_data = this;
    o.timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(options.timeout.count(), 1000));
    o.tries = 2;
    o.lookups = const_cast<char*>("b");
    if (int rv = ares_init_options(&channel, &o, mask); rv != ARES_SUCCESS) {
      channel = nullptr;
      return base::make_error(std::errc::io_error, std::string("c-ares: ") + ares_strerror(rv));
    }
    if (!options.servers.empty())
      if (int rv = ares_set_servers_ports_csv(channel, options.servers.c_str()); rv != ARES_SUCCESS)
        return base::make_error(std::errc::invalid_argument,
                                "c-ares: name server " + options.servers + ": " + ares_strerror(rv));
    return {};
  }

  void wait(const netaddr::Address& address, Done done) {
    auto it = lookups.find(address);
    if (it == lookups.end() && lookups.size() >= max_in_flight) {
      asio::post(context, [done = std::move(done)] { done(HostName{}); });
      return;
    }
    const bool fresh = it == lookups.end();
    if (fresh) {
      auto lookup = std::make_unique<Lookup>(Lookup{this, address, reverse_name(address), 0, {}});
      it = lookups.emplace(address, std::move(lookup)).first;
    }
    Lookup& lookup = *it->second;
    const std::uint64_t id = ++next_waiter;
    lookup.waiters.push_back({id, std::move(done)});
    deadlines.push_back({Clock::now() + options.timeout, address, id});
    if (deadlines.size() == 1) arm_deadline();
    if (fresh) {
      ++started;
      // The waiter is in place first: c-ares may end the query before it returns.
      ares_query(channel, lookup.name.c_str(), class_in, static_cast<int>(Type::ptr), &Impl::on_ptr, &lookup);
      update_ares_timer();
    }
  }

  static void on_ptr(void* arg, int status, int, unsigned char* abuf, int alen) {
    if (status == ARES_EDESTRUCTION) return;
    Lookup& lookup = *static_cast<Lookup*>(arg);
    Impl& self = *lookup.impl;
    const std::optional<Message> message = read(abuf, alen);
    if (status == ARES_SUCCESS && message) {
      const Answer answer = answer_for(*message, lookup.name, Type::ptr);
      if (!answer.records.empty() && is_host_name(answer.records.front()->target)) {
        lookup.name = answer.records.front()->target;
        lookup.ttl = answer.ttl;
        const Type forward = netaddr::has_ipv4_form(lookup.address) ? Type::a : Type::aaaa;
        ares_query(self.channel, lookup.name.c_str(), class_in, static_cast<int>(forward), &Impl::on_forward, &lookup);
        return;
      }
    }
    self.finish(lookup, HostName{}, self.failure_ttl(status, message));
  }

  static void on_forward(void* arg, int status, int, unsigned char* abuf, int alen) {
    if (status == ARES_EDESTRUCTION) return;
    Lookup& lookup = *static_cast<Lookup*>(arg);
    Impl& self = *lookup.impl;
    const std::optional<Message> message = read(abuf, alen);
    HostName answer{lookup.name, false};
    std::chrono::seconds ttl(lookup.ttl);
    const Type forward = netaddr::has_ipv4_form(lookup.address) ? Type::a : Type::aaaa;
    const Answer found = status == ARES_SUCCESS && message ? answer_for(*message, lookup.name, forward) : Answer{};
    if (!found.records.empty()) {
      answer.confirmed = std::any_of(found.records.begin(), found.records.end(),
                                     [&](const Record* r) { return r->address == lookup.address; });
      ttl = std::min(ttl, std::chrono::seconds(found.ttl));
    } else {
      ttl = std::min(ttl, self.failure_ttl(status, message));
    }
    self.finish(lookup, std::move(answer), ttl);
  }

  static std::optional<Message> read(const unsigned char* abuf, int alen) {
    if (!abuf || alen <= 0) return std::nullopt;
    return parse_message(std::span<const std::uint8_t>(abuf, static_cast<std::size_t>(alen)));
  }

  // How long the lack of an answer is kept.
  std::chrono::seconds failure_ttl(int status, const std::optional<Message>& message) const {
    switch (status) {
      case ARES_SUCCESS:  // an answer without the records asked for
      case ARES_ENODATA:
      case ARES_ENOTFOUND:
        if (message && message->negative_ttl) return std::chrono::seconds(*message->negative_ttl);
        return message ? options.negative_ttl : options.failure_ttl;
      case ARES_ETIMEOUT:
      case ARES_ECONNREFUSED:
        return options.timeout_ttl;
      default:
        return options.failure_ttl;
    }
  }

  // Keeps the answer and hands it to the lookup's waiters from a handler of its own
  // (finish may run within wait(), when c-ares fails a query at once).
  void finish(Lookup& lookup, HostName answer, std::chrono::seconds ttl) {
    ttl = std::clamp(ttl, options.min_ttl, options.max_ttl);
    cache.keep(lookup.address, answer, Clock::now() + ttl);
    std::vector<Lookup::Waiter> waiters = std::move(lookup.waiters);
    const netaddr::Address address = lookup.address;
    lookups.erase(address);  // `lookup` is gone from here on
    if (waiters.empty()) return;
    asio::post(context, [waiters = std::move(waiters), answer = std::move(answer)] {
      for (const auto& w : waiters) w.done(answer);
    });
  }

  // The waiters whose time is up get no name; their lookups go on.
  void on_deadline() {
    const Clock::time_point now = Clock::now();
    std::vector<Done> late;
    while (!deadlines.empty() && deadlines.front().when <= now) {
      const Deadline d = deadlines.front();
      deadlines.pop_front();
      auto it = lookups.find(d.address);
      if (it == lookups.end()) continue;
      auto& waiters = it->second->waiters;
      auto w = std::find_if(waiters.begin(), waiters.end(), [&](const Lookup::Waiter& x) { return x.id == d.waiter; });
      if (w == waiters.end()) continue;
      late.push_back(std::move(w->done));
      waiters.erase(w);
    }
    if (!deadlines.empty()) arm_deadline();
    for (const Done& done : late) done(HostName{});
  }

  void arm_deadline() {
    deadline_timer.expires_at(deadlines.front().when);
    deadline_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (auto self = weak.lock(); self && !ec) self->on_deadline();
    });
  }

  // c-ares' own timeouts: its queries resend or fail when the timer fires.
  void update_ares_timer() {
    timeval tv{};
    if (!ares_timeout(channel, nullptr, &tv)) {
      ares_timer.cancel();
      return;
    }
    ares_timer.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    ares_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      ares_process_fd(self->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->update_ares_timer();
    });
  }

  static void socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Impl*>(data)->on_socket_state(fd, readable != 0, writable != 0);
  }

  // c-ares opens, watches and closes its sockets itself; the descriptors only wait for
  // them, and are released (never closed) when c-ares is done with one.
  void on_socket_state(int fd, bool readable, bool writable) {
    auto it = watches.find(fd);
    if (!readable && !writable) {
      if (it != watches.end()) {
        it->second.descriptor.release();
        watches.erase(it);
      }
      return;
    }
    if (it == watches.end()) {
      it = watches.emplace(fd, Watch{++next_watch, asio::posix::stream_descriptor(context)}).first;
      boost::system::error_code ec;
      it->second.descriptor.assign(fd, ec);
      if (ec) {  // not watched: its query times out
        watches.erase(it);
        return;
      }
    }
    it->second.want_read = readable;
    it->second.want_write = writable;
    arm(fd, it->second);
  }

  void arm(int fd, Watch& watch) {
    auto wait = [&](bool& pending, asio::posix::descriptor_base::wait_type type) {
      pending = true;
      watch.descriptor.async_wait(
          type, [weak = weak_from_this(), fd, id = watch.id,
                 read = type == asio::posix::descriptor_base::wait_read](const boost::system::error_code& ec) {
            if (auto self = weak.lock(); self && !ec) self->on_ready(fd, id, read);
          });
    };
    if (watch.want_read && !watch.reading) wait(watch.reading, asio::posix::descriptor_base::wait_read);
    if (watch.want_write && !watch.writing) wait(watch.writing, asio::posix::descriptor_base::wait_write);
  }

  Watch* watch_of(int fd, std::uint64_t id) {
    auto it = watches.find(fd);
    return it != watches.end() && it->second.id == id ? &it->second : nullptr;
  }

  // The reactor reports readiness once per change (edge-triggered), so what c-ares
  // left unread is read before waiting again.
  void on_ready(int fd, std::uint64_t id, bool read) {
    Watch* watch = watch_of(fd, id);
    if (!watch) return;
    (read ? watch->reading : watch->writing) = false;
    if (!read) {
      ares_process_fd(channel, ARES_SOCKET_BAD, fd);
    } else {
      for (int i = 0; i < reads_in_a_row; ++i) {
        ares_process_fd(channel, fd, ARES_SOCKET_BAD);
        if (!watch_of(fd, id) || !readable_now(fd)) break;
      }
    }
    if ((watch = watch_of(fd, id))) {
      if (read && watch->want_read && readable_now(fd)) {
        watch->reading = true;
        asio::post(context, [weak = weak_from_this(), fd, id] {
          if (auto self = weak.lock()) self->on_ready(fd, id, true);
        });
      }
      arm(fd, *watch);
    }
    update_ares_timer();
  }

  asio::io_context& context;
  const ResolverOptions options;
  ares_channel channel = nullptr;
  HostNameCache cache;
  asio::steady_timer ares_timer;
  asio::steady_timer deadline_timer;
  std::unordered_map<netaddr::Address, std::unique_ptr<Lookup>, netaddr::AddressHash> lookups;
  std::deque<Deadline> deadlines;  // in the order of wait(), so in time order
  std::unordered_map<int, Watch> watches;
  std::uint64_t next_waiter = 0, next_watch = 0;
  std::size_t started = 0;
};

base::Result<std::unique_ptr<ReverseResolver>> ReverseResolver::create(asio::io_context& context,
                                                                       const ResolverOptions& options) {
  static std::once_flag library;
  static int library_status = ARES_SUCCESS;
  std::call_once(library, [] { library_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (library_status != ARES_SUCCESS)
    return base::make_error(std::errc::io_error, std::string("c-ares: ") + ares_strerror(library_status));
  auto impl = std::make_shared<Impl>(context, options);
  if (auto started = impl->start(); !started) return started.error();
  return std::unique_ptr<ReverseResolver>(new ReverseResolver(std::move(impl)));
}

ReverseResolver::~ReverseResolver() = default;

const HostName* ReverseResolver::find(const netaddr::Address& address) {
  return impl_->cache.find(address, Clock::now());
}

void ReverseResolver::wait(const netaddr::Address& address, Done done) { impl_->wait(address, std::move(done)); }

std::size_t ReverseResolver::lookups_started() const noexcept { return impl_->started; }

}  // namespace dns
