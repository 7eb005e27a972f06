#include "cmd/acme.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <random>

#include "cmd/app.h"
#include "lib/acme/certificates.h"
#include "lib/acme/client.h"
#include "lib/acme/renewal.h"
#include "lib/http/tls/tls_context.h"
#include "lib/log/log.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

constexpr const char* certificateFile = "certificate.pem";  // the chain, then its key
constexpr const char* accountKeyFile = "account.key";
// A replica looks into the shared folder at least this often, so a certificate
// another one stored is served here within the hour.
constexpr std::int64_t folderLookSeconds = 3600;
constexpr auto longestRetry = std::chrono::seconds(3600);

// A whole number of seconds from the environment, for tests; nullopt when unset.
std::optional<std::int64_t> secondsFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  std::int64_t n = 0;
  const std::string_view v(text);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string issuerName(X509* certificate) {
  char text[256] = {};
  X509_NAME_get_text_by_NID(X509_get_issuer_name(certificate), NID_commonName, text, sizeof text);
  return text;
}

}  // namespace

struct ACMEManager::Stored {
  std::string text;
  http::KeyPair pair;
  acme::CertificateFacts facts;
};

ACMEManager::ACMEManager(const setting::settings& settings, http::CertificateStore& store)
    : settings_(settings), store_(store) {
  auto folder = acme::Folder::open(settings_.ACMEDir);
  if (!folder) logging::fatal("acme: cannot keep korvel's files in -acme-dir: " + folder.error().message);
  folder_.emplace(std::move(*folder));
  auto transport = acme::CurlTransport::create("korvel/" + std::string(setting::version), settings_.ACMECARoots);
  if (!transport) logging::fatal(transport.error().message);
  transport_ = std::move(*transport);
  transport_->set_stop(&stop_);
  if (auto stored = readStored(); stored && publish(*stored)) return;
  auto waiting = http::make_challenge_context(store_.challenges());
  if (!waiting) logging::fatal(waiting.error().message);
  store_.replace(std::make_unique<boost::asio::ssl::context>(std::move(*waiting)));
}

ACMEManager::~ACMEManager() {
  {
    std::lock_guard lock(sleepMutex_);
    stop_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ACMEManager::Start() {
  thread_ = std::thread([this] { run(); });
}

std::optional<ACMEManager::Stored> ACMEManager::readStored() {
  auto text = folder_->read(certificateFile);
  if (!text) {
    logging::print("acme: " + text.error().message);
    return std::nullopt;
  }
  if (!*text) return std::nullopt;
  if (**text == served_)
    return Stored{std::move(**text), {}, acme::CertificateFacts{{}, servedNotBefore_, servedNotAfter_}};
  auto pair = http::parse_key_pair(**text, **text);
  if (!pair) {
    logging::print("acme: " + folder_->path() + "/" + certificateFile + ": " + pair.error().message);
    return std::nullopt;
  }
  acme::CertificateFacts facts = acme::certificate_facts(pair->chain.front().get());
  for (const auto& name : settings_.ACMEDomainList)
    if (std::find(facts.names.begin(), facts.names.end(), name) == facts.names.end()) return std::nullopt;
  if (facts.not_after <= static_cast<std::int64_t>(std::time(nullptr))) return std::nullopt;
  return Stored{std::move(**text), std::move(*pair), std::move(facts)};
}

bool ACMEManager::publish(const Stored& stored) {
  if (stored.text == served_) return true;
  auto context = http::make_server_context(stored.pair, &store_.challenges());
  if (!context) {
    logging::print("acme: " + folder_->path() + "/" + certificateFile + ": " + context.error().message);
    return false;
  }
  store_.replace(std::make_unique<boost::asio::ssl::context>(std::move(*context)));
  store_.set_not_after(stored.facts.not_after);
  served_ = stored.text;
  servedNotBefore_ = stored.facts.not_before;
  servedNotAfter_ = stored.facts.not_after;
  logging::print("acme: serving the certificate for " + joined(stored.facts.names) + " issued by " +
                 issuerName(stored.pair.chain.front().get()) + ", valid until " +
                 logging::local_date_time(stored.facts.not_after));
  return true;
}

void ACMEManager::run() {
  // For tests: the certificate served is renewed this long after the start, once.
  constexpr std::int64_t never = -1;
  std::int64_t forceAt = never;
  if (auto after = secondsFromEnvironment("KORVEL_ACME_RENEW_AFTER"))
    forceAt = static_cast<std::int64_t>(std::time(nullptr)) + *after;
  const std::chrono::seconds firstRetry(secondsFromEnvironment("KORVEL_ACME_RETRY_SECONDS").value_or(60));
  std::mt19937_64 random{std::random_device{}()};
  const double jitter = std::uniform_real_distribution<double>(0, 1)(random);
  int failures = 0;
  std::int64_t announced = 0;  // the renewal time last logged
  while (!stop_.load(std::memory_order_acquire)) {
    if (!folder_->lock(stop_, 200ms)) return;
    // Another replica may have stored a newer certificate meanwhile.
    auto stored = readStored();
    if (stored) publish(*stored);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    std::int64_t due = stored ? acme::renewal_time(servedNotBefore_, servedNotAfter_, jitter) : now;
    if (stored && forceAt != never) due = std::min(due, forceAt);
    if (due > now) {
      folder_->unlock();
      if (due != announced) {
        logging::print("acme: the certificate is renewed from " + logging::local_date_time(due));
        announced = due;
      }
      if (!sleepFor(std::chrono::seconds(std::min(due - now, folderLookSeconds)))) return;
      continue;
    }
    auto result = order();
    folder_->unlock();
    if (result) {
      failures = 0;
      forceAt = never;
      continue;
    }
    if (stop_.load(std::memory_order_acquire)) return;
    auto wait = std::max(acme::retry_wait(++failures, firstRetry, longestRetry), retryAfter_);
    logging::print(result.error().message + "; retrying in " + std::to_string(wait.count()) + " s");
    if (!sleepFor(wait)) return;
  }
}

base::Result<acme::EcKey> ACMEManager::accountKey() {
  auto text = folder_->read(accountKeyFile);
  if (!text) return text.error();
  if (*text) {
    auto key = acme::EcKey::from_pem(**text);
    if (!key)
      return base::make_error(std::errc::invalid_argument,
                              "acme: " + folder_->path() + "/" + accountKeyFile + ": " + key.error().message);
    return key;
  }
  auto key = acme::EcKey::generate();
  if (!key) return key.error();
  if (auto written = folder_->write(accountKeyFile, key->private_pem()); !written) return written.error();
  return key;
}

base::Result<void> ACMEManager::order() {
  retryAfter_ = std::chrono::seconds(0);
  auto key = accountKey();
  if (!key) return key.error();
  acme::Client client(*transport_, *key, settings_.ACMEDirectory);
  auto issued = [&]() -> base::Result<acme::Issued> {
    if (auto r = client.load_directory(); !r) return r.error();
    if (auto r = client.register_account(settings_.ACMEEmail); !r) return r.error();
    logging::print("acme: ordering a certificate for " + joined(settings_.ACMEDomainList) + " (" +
                   settings_.ACMEChallenge + ")");
    return acme::issue(client, settings_.ACMEDomainList, settings_.ACMEChallenge, *this,
                       [this](std::chrono::milliseconds d) { return sleepFor(d); });
  }();
  retryAfter_ = client.retry_after();
  if (!issued) return issued.error();
  // Nothing is stored, let alone served, that does not hold together.
  if (auto checked = acme::check_issued(issued->chain_pem, issued->key_pem, settings_.ACMEDomainList,
                                        static_cast<std::int64_t>(std::time(nullptr)));
      !checked)
    return checked.error();
  const std::string text = issued->chain_pem + issued->key_pem;
  auto pair = http::parse_key_pair(text, text);
  if (!pair) return base::make_error(std::errc::invalid_argument, "acme: the CA's chain: " + pair.error().message);
  if (auto context = http::make_server_context(*pair); !context)
    return base::make_error(std::errc::invalid_argument,
                            "acme: the CA's certificate does not fit its key: " + context.error().message);
  return folder_->write(certificateFile, text);
}

bool ACMEManager::sleepFor(std::chrono::milliseconds wait) {
  std::unique_lock lock(sleepMutex_);
  wake_.wait_for(lock, wait, [this] { return stop_.load(std::memory_order_acquire); });
  return !stop_.load(std::memory_order_acquire);
}

base::Result<void> ACMEManager::present(std::string_view type, const std::string& domain, const std::string& token,
                                        const std::string& keyAuthorization) {
  if (type == acme::http_01) {
    std::lock_guard lock(tokensMutex_);
    tokens_[token] = keyAuthorization;
    return {};
  }
  auto made = acme::make_challenge_certificate(domain, keyAuthorization);
  if (!made) return made.error();
  EVP_PKEY* key = made->key.get();
  EVP_PKEY_up_ref(key);
  store_.challenges().set(domain, http::X509Ptr(made->certificate.release()), http::EvpPkeyPtr(key));
  return {};
}

void ACMEManager::withdraw_all() {
  store_.challenges().clear();
  std::lock_guard lock(tokensMutex_);
  tokens_.clear();
}

std::optional<std::string> ACMEManager::HTTP01Answer(std::string_view token) const {
  std::lock_guard lock(tokensMutex_);
  auto found = tokens_.find(token);
  if (found == tokens_.end()) return std::nullopt;
  return found->second;
}

void ChallengeAnswers::serve(http::Request& request, http::Response& response) {
  static constexpr std::string_view prefix = "/.well-known/acme-challenge/";
  if ((request.method == "GET" || request.method == "HEAD") && request.path.starts_with(prefix))
    if (auto answer = acme_.HTTP01Answer(std::string_view(request.path).substr(prefix.size()))) {
      response.status = 200;
      response.headers.clear();
      response.headers.emplace_back("Content-Type", "application/octet-stream");
      response.body = std::move(*answer);
      response.record.reset();  // the engine's layers saw nothing of it
      return;
    }
  next_.serve(request, response);
}

void setupACME(App& app) {
  app.acme = std::make_unique<ACMEManager>(app.appSettings, *app.certificates);
  if (app.appSettings.ACMEChallenge == acme::http_01)
    app.tcpHandler = std::make_unique<ChallengeAnswers>(*app.engine, *app.acme);
}

}  // namespace korvel
