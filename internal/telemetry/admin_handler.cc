/*
 * Answers the admin paths by exact match on method and path: each branch fills the response and
 * returns, and whatever falls through gets the 404.
 */
#include "internal/telemetry/admin_handler.h"

#include "lib/metrics/exposition.h"

namespace korvel::telemetry {

void AdminHandler::serve(http::Request& request, http::Response& response) {
  response.status = 200;
  response.headers.clear();
  response.body.clear();
  const bool get = request.method == "GET" || request.method == "HEAD";  // the server drops HEAD's body
  if (get && request.path == "/metrics") {
    response.set_header("Content-Type", std::string(metrics::text_content_type));
    response.body = metrics_();
    return;
  }
  response.set_header("Content-Type", "text/plain; charset=utf-8");
  if (get && request.path == "/healthz") {
    response.body = "ok";
    return;
  }
  if (get && request.path == "/readyz") {
    // An empty reason means ready. The status is chosen before the reason is moved into the body,
    // since a moved-from string can no longer be tested.
    std::string reason = readiness_();
    response.status = reason.empty() ? 200 : 503;
    response.body = reason.empty() ? "ok" : std::move(reason);
    return;
  }
  response.status = 404;
  response.set_header("Content-Type", "text/plain");
  response.body = "404 page not found";
}

}  // namespace korvel::telemetry
