#include "lib/acme/issuance.h"

#include <algorithm>

#include "lib/acme/certificates.h"

namespace acme {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto poll_limit = 3min;

base::Error failure(const std::string& url, const std::string& what) {
  return base::make_error(std::errc::protocol_error, "acme: " + url + ": " + what);
}

// The polls of one object: the waits between them and their common bound.
class Poll {
 public:
  Poll(Client& client, const Sleep& sleep) : client_(client), sleep_(sleep), until_(Clock::now() + poll_limit) {}

  // Waits before the next look; false (with `error` set) when time is up or stopping.
  bool wait(const std::string& url, const std::string& status, base::Error& error) {
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(client_.retry_after());
    if (delay <= 0ms) delay = std::min<std::chrono::milliseconds>(500ms * (1 << std::min(looks_, 4)), 5s);
    delay = std::min<std::chrono::milliseconds>(delay, 60s);
    ++looks_;
    if (Clock::now() + delay > until_) {
      error = failure(url, "still " + status + " after 3 minutes");
      return false;
    }
    if (!sleep_(delay)) {
      error = base::make_error(std::errc::operation_canceled, "acme: stopped");
      return false;
    }
    return true;
  }

 private:
  Client& client_;
  const Sleep& sleep_;
  Clock::time_point until_;
  int looks_ = 0;
};

struct Withdraw {
  ChallengeResponder& responder;
  ~Withdraw() { responder.withdraw_all(); }
};

base::Result<void> answer(Client& client, const Authorization& a, std::string_view type,
                          ChallengeResponder& responder) {
  auto found =
      std::find_if(a.challenges.begin(), a.challenges.end(), [&](const Challenge& c) { return c.type == type; });
  if (found == a.challenges.end())
    return failure(a.url, "the CA offers no " + std::string(type) + " challenge for " + a.domain);
  if (auto r = responder.present(type, a.domain, found->token, client.key_authorization(found->token)); !r)
    return r.error();
  return client.respond(found->url);
}

base::Result<void> await_authorization(Client& client, const std::string& url, const Sleep& sleep) {
  Poll poll(client, sleep);
  for (;;) {
    auto a = client.authorization(url);
    if (!a) return a.error();
    if (a->status == "valid") return {};
    if (a->status != "pending" && a->status != "processing")
      return failure(url, "authorization for " + a->domain + " is " + a->status +
                              (a->error.empty() ? std::string() : ": " + a->error));
    base::Error error;
    if (!poll.wait(url, a->status, error)) return error;
  }
}

// Polls the order until its status is `want`, or is no longer `waiting`.
base::Result<Order> await_order(Client& client, Order o, std::string_view waiting, std::string_view want,
                                const Sleep& sleep) {
  Poll poll(client, sleep);
  for (;;) {
    if (o.status == want) return o;
    if (o.status != waiting && o.status != "processing")
      return failure(o.url, "order is " + o.status + (o.error.empty() ? std::string() : ": " + o.error));
    base::Error error;
    if (!poll.wait(o.url, o.status, error)) return error;
    auto next = client.order(o.url);
    if (!next) return next.error();
    o = std::move(*next);
  }
}

}  // namespace

base::Result<Issued> issue(Client& client, const std::vector<std::string>& names, std::string_view challenge_type,
                           ChallengeResponder& responder, const Sleep& sleep) {
  auto order = client.new_order(names);
  if (!order) return order.error();
  {
    Withdraw withdraw{responder};
    std::vector<std::string> pending;
    for (const auto& url : order->authorizations) {
      auto a = client.authorization(url);
      if (!a) return a.error();
      if (a->status == "valid") continue;  // a recent authorisation, reused by the CA
      if (auto r = answer(client, *a, challenge_type, responder); !r) return r.error();
      pending.push_back(url);
    }
    for (const auto& url : pending)
      if (auto r = await_authorization(client, url, sleep); !r) return r.error();
  }
  auto ready = await_order(client, std::move(*order), "pending", "ready", sleep);
  if (!ready) return ready.error();
  auto key = EcKey::generate();
  if (!key) return key.error();
  auto csr = make_csr(names, *key);
  if (!csr) return csr.error();
  auto finalised = client.finalize(*ready, *csr);
  if (!finalised) return finalised.error();
  auto valid = await_order(client, std::move(*finalised), "processing", "valid", sleep);
  if (!valid) return valid.error();
  if (valid->certificate.empty()) return failure(valid->url, "a valid order without a certificate URL");
  auto chain = client.download(valid->certificate);
  if (!chain) return chain.error();
  return Issued{std::move(*chain), key->private_pem()};
}

}  // namespace acme
