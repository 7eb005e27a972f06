// Admin handler: the answers of the admin listener (liveness, readiness, metrics).
#pragma once

#include <functional>
#include <string>

#include "lib/http/request.h"

namespace korvel::telemetry {

// GET (or HEAD) /healthz: 200 "ok". /readyz: 200 "ok" when `readiness` gives the empty
// text, else 503 with the reason it gives (one line). /metrics: 200 with the page
// `metrics` makes, in the Prometheus text format. Anything else: the engine's 404.
// Logs nothing. `readiness` and `metrics` are called on the serving thread,
// concurrently.
class AdminHandler final : public http::Handler {
 public:
  AdminHandler(std::function<std::string()> readiness, std::function<std::string()> metrics)
      : readiness_(std::move(readiness)), metrics_(std::move(metrics)) {}
  void serve(http::Request& request, http::Response& response) override;

 private:
  std::function<std::string()> readiness_;
  std::function<std::string()> metrics_;
};

}  // namespace korvel::telemetry
