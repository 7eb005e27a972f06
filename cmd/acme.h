// Automatic HTTPS: the certificate of -acme-domains, obtained from the ACME CA and
// renewed on a thread of korvel's own, served through the TLS listener's store.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/setting/setting.h"
#include "lib/acme/curl_transport.h"
#include "lib/acme/ec_key.h"
#include "lib/acme/folder.h"
#include "lib/acme/issuance.h"
#include "lib/http/request.h"
#include "lib/http/tls/certificate_store.h"

namespace korvel {

class ACMEManager final : public acme::ChallengeResponder {
 public:
  // Opens -acme-dir and serves the certificate stored there, when it fits the
  // domains, through `store`; without one, the store answers only TLS-ALPN-01
  // handshakes until the first certificate arrives. Ends the process with a start-up
  // error when the folder or the roots file cannot be used. On the main thread.
  ACMEManager(const setting::settings& settings, http::CertificateStore& store);
  // Stops the thread, ending a call to the CA in progress.
  ~ACMEManager() override;

  // Starts the thread that orders and renews. Once, after the listeners have started.
  void Start();

  // The key authorization of an HTTP-01 token of the order in progress. Any thread.
  std::optional<std::string> HTTP01Answer(std::string_view token) const;

  base::Result<void> present(std::string_view type, const std::string& domain, const std::string& token,
                             const std::string& key_authorization) override;
  void withdraw_all() override;

 private:
  struct Stored;
  void run();
  // Orders a certificate and stores it; the lock is held.
  base::Result<void> order();
  // The stored certificate when it fits the domains; nullopt (logged once) otherwise.
  std::optional<Stored> readStored();
  bool publish(const Stored& stored);
  base::Result<acme::EcKey> accountKey();
  // Sleeps for `wait` or until stopped; false when stopped.
  bool sleepFor(std::chrono::milliseconds wait);

  const setting::settings& settings_;
  http::CertificateStore& store_;
  std::optional<acme::Folder> folder_;
  std::unique_ptr<acme::CurlTransport> transport_;
  std::string served_;  // the stored text of the certificate served now
  std::int64_t servedNotBefore_ = 0, servedNotAfter_ = 0;
  std::chrono::seconds retryAfter_{0};  // what the CA's last answer asked to wait

  mutable std::mutex tokensMutex_;
  std::map<std::string, std::string, std::less<>> tokens_;  // HTTP-01 token -> key authorization

  std::atomic<bool> stop_{false};
  std::mutex sleepMutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

// Answers the HTTP-01 requests of the order in progress before the engine sees them
// (/.well-known/acme-challenge/TOKEN); every other request goes to `next`, its
// step before serve() too (no challenge path is one that waits for a host name).
class ChallengeAnswers final : public http::Handler {
 public:
  ChallengeAnswers(http::Handler& next, const ACMEManager& acme) : next_(next), acme_(acme) {}
  bool defer(http::Request& request, http::Resumer& later) override { return next_.defer(request, later); }
  bool may_defer() const noexcept override { return next_.may_defer(); }
  void serve(http::Request& request, http::Response& response) override;
  void written(const http::Request& request, http::Response& response, const http::WriteResult& result) override {
    next_.written(request, response, result);
  }

 private:
  http::Handler& next_;
  const ACMEManager& acme_;
};

}  // namespace korvel
