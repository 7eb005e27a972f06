#include <unistd.h>

#include <cstdlib>

#include "cmd/app.h"
#include "internal/httputils/log_formatter.h"
#include "internal/setting/setting.h"

namespace korvel {

std::unique_ptr<http::Engine> engine;

void setupEngine(http::Mode mode) {
  // An unset or empty KORVEL_MODE selects the engine's own default, debug; korvel
  // runs in release mode then.
  const char* env = std::getenv("KORVEL_MODE");
  if (env == nullptr || *env == '\0') mode = http::Mode::release;
  engine = std::make_unique<http::Engine>(mode);
  engine->use_logger(&httputils::GetLogFormatter, STDOUT_FILENO);
  engine->use_recovery(STDERR_FILENO);
  engine->set_trusted_proxies({});
  engine->set_trusted_header(setting::appSettings->TrustedHeader);
}

}  // namespace korvel
