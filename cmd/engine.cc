#include <unistd.h>

#include <cstdlib>
#include <random>

#include "cmd/app.h"
#include "internal/httputils/log_formatter.h"

namespace korvel {
namespace {

// The origins whose pages may read the answers: the configured one, then those of the
// two address-family URLs, whose pages fetch /json from each other. The command line
// has checked every text.
std::vector<std::string> corsOrigins(const setting::settings& s) {
  std::vector<std::string> origins;
  if (!s.CORSOrigin.empty()) origins.push_back(s.CORSOrigin == "*" ? "*" : *http::web_origin(s.CORSOrigin, false));
  for (const std::string* url : {&s.IPv4URL, &s.IPv6URL})
    if (!url->empty()) origins.push_back(*http::web_origin(*url, true));
  return origins;
}

}  // namespace

const http::ProductTexts& productTexts() {
  static const http::ProductTexts texts{"korvel", "KORVEL_MODE", "[KORVEL-debug] "};
  return texts;
}

void setupEngine(App& app, http::Mode mode) {
  // An unset or empty KORVEL_MODE selects the engine's own default, debug; korvel
  // runs in release mode then.
  const char* env = std::getenv(productTexts().mode_variable.c_str());
  if (env == nullptr || *env == '\0') mode = http::Mode::release;
  app.engine = std::make_unique<http::Engine>(mode, productTexts());
  http::Engine* engine = app.engine.get();
  const auto format =
      app.appSettings.AccessLogFormat == "json" ? httputils::LogFormat::json : httputils::LogFormat::text;
  engine->use_logger(httputils::MakeLogFormatter(format, app.appSettings.AccessLogAnonymize), app.accessLog);
  engine->use_recovery(STDERR_FILENO);
  engine->set_trusted_proxies(app.appSettings.TrustedProxyList);
  engine->set_trusted_header(app.appSettings.TrustedHeader);
  engine->set_trusted_port_header(app.appSettings.TrustedPortHeader);
  if (auto origins = corsOrigins(app.appSettings); !origins.empty())
    engine->set_cors(http::CorsPolicy(std::move(origins)));
  engine->set_added_fields(app.appSettings.ResponseHeaderFields);
  if (!app.appSettings.RateLimit.empty()) {
    // A seed of the process's own keeps callers from choosing addresses that share a
    // chain of the table.
    std::random_device entropy;
    const std::uint64_t seed = std::uint64_t{entropy()} << 32 | entropy();
    app.rateLimiter = std::make_unique<http::limits::RateLimiter>(app.appSettings.RateLimitSettings, seed);
    engine->set_rate_limit(*app.rateLimiter, "client", {"/json", "/lookup", "/lookup/:address"});
  }
}

}  // namespace korvel
