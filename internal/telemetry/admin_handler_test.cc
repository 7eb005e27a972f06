/*
 * Drives the admin handler directly, without a server, and compares status, content type and body
 * of each answer as one string.
 */
#include "internal/telemetry/admin_handler.h"

#include <gtest/gtest.h>

namespace {

TEST(AdminHandler, AnswersItsThreePathsAndNothingElse) {
  std::string reason;
  // The first lambda holds reason by reference, so setting it later turns the same handler from
  // ready to not ready.
  korvel::telemetry::AdminHandler admin([&] { return reason; }, [] { return std::string("m 1\n"); });
  auto serve = [&](const char* method, const char* path) {
    http::Request r;
    r.method = method;
    r.path = path;
    http::Response w;
    admin.serve(r, w);
    return std::to_string(w.status) + " " + *w.header("Content-Type") + " " + w.body;
  };
  EXPECT_EQ(serve("GET", "/healthz"), "200 text/plain; charset=utf-8 ok");
  EXPECT_EQ(serve("HEAD", "/healthz"), "200 text/plain; charset=utf-8 ok");
  EXPECT_EQ(serve("GET", "/readyz"), "200 text/plain; charset=utf-8 ok");
  reason = "TLS listener is not accepting connections";
  EXPECT_EQ(serve("GET", "/readyz"), "503 text/plain; charset=utf-8 TLS listener is not accepting connections");
  EXPECT_EQ(serve("GET", "/metrics"), "200 text/plain; version=0.0.4; charset=utf-8 m 1\n");
  EXPECT_EQ(serve("POST", "/healthz"), "404 text/plain 404 page not found");
  EXPECT_EQ(serve("GET", "/json"), "404 text/plain 404 page not found");
  // Paths are compared whole, so a trailing slash is enough to miss.
  EXPECT_EQ(serve("GET", "/healthz/"), "404 text/plain 404 page not found");
}

}  // namespace
