/*
 * Feeds the process-wide counters through the public functions and reads the results back from the
 * text of the metrics page. The first test counts from several threads and compares pages made
 * before and after, so counts already there do no harm. The second expects exact values for the
 * TLS and TCP listeners, so other tests in the same process must leave those listeners alone.
 */
#include "internal/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace korvel::telemetry;

// The value of the sample line that begins with `head` (name and labels), or -1.
double sample(const std::string& page, const std::string& head) {
  // The newline keeps the match to a line's start and the blank keeps a longer name out; the 2 in
  // the offset below is for these two characters.
  const auto at = page.find("\n" + head + " ");
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + head.size() + 2));
}

http::Request request(const char* proto) {
  http::Request r;
  r.proto = proto;
  return r;
}

// One process-wide set of counters: the test reads differences.
TEST(Telemetry, RequestsFromManyThreadsAreSummedOnThePage) {
  SetupRoutes({"/", "/json", "/:header"});
  const std::string before = Metrics({});
  // A request count of 0 has no line on the page and sample gives -1 for it, so it is raised to 0
  // before the subtraction.
  auto count = [](const std::string& page, const std::string& labels) {
    return std::max(0.0, sample(page, "korvel_http_requests_total{" + labels + "}"));
  };
  http::Response ok, missing, moved;
  missing.status = 404;
  moved.status = 301;
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([&, t] {
      const http::Request h1 = request("HTTP/1.1"), h2 = request("HTTP/2.0");
      for (int i = 0; i < 1000; ++i) {
        // Route 1 is "/json", the second name passed to SetupRoutes.
        Requests().on_request(1, h1, ok, 200'000);
        Requests().on_request(http::RequestObserver::not_found, h2, missing, 2'000'000'000);
      }
      Requests().on_request(http::RequestObserver::redirect, h1, moved, 1);
      // Threads 0 and 2 report a failure: four lookups, two of them failed.
      CountLookup(Database::asn, t % 2 == 0);
    });
  for (auto& t : pool) t.join();
  const std::string page = Metrics({{Database::city, 1700000000, 12345}});
  const char* json = R"(route="/json",status_class="2xx",protocol="HTTP/1.1")";
  const char* none = R"(route="none",status_class="4xx",protocol="HTTP/2.0")";
  const char* redirect = R"(route="redirect",status_class="3xx",protocol="HTTP/1.1")";
  EXPECT_EQ(count(page, json) - count(before, json), 4000);
  EXPECT_EQ(count(page, none) - count(before, none), 4000);
  EXPECT_EQ(count(page, redirect) - count(before, redirect), 4);
  EXPECT_EQ(sample(page, R"(korvel_db_lookups_total{database="asn"})") -
                sample(before, R"(korvel_db_lookups_total{database="asn"})"),
            4);
  EXPECT_EQ(sample(page, R"(korvel_db_lookup_failures_total{database="asn"})") -
                sample(before, R"(korvel_db_lookup_failures_total{database="asn"})"),
            2);
  // 200 µs falls in the 250 µs bucket, 2 s above the 1 s one.
  EXPECT_EQ(sample(page, R"(korvel_http_request_duration_seconds_bucket{le="0.00025"})") -
                sample(before, R"(korvel_http_request_duration_seconds_bucket{le="0.00025"})"),
            4000 + 4);
  // Buckets are cumulative: the one above also holds the four redirects of 1 ns, and this one all
  // 4 * (2 * 1000 + 1) requests.
  EXPECT_EQ(sample(page, R"(korvel_http_request_duration_seconds_bucket{le="+Inf"})") -
                sample(before, R"(korvel_http_request_duration_seconds_bucket{le="+Inf"})"),
            8004);
  EXPECT_EQ(sample(page, R"(korvel_db_build_timestamp_seconds{database="city"})"), 1700000000);
  EXPECT_EQ(sample(page, R"(korvel_db_nodes{database="city"})"), 12345);
  EXPECT_EQ(sample(page, R"(korvel_db_nodes{database="asn"})"), -1);  // not open: no sample
  EXPECT_GT(sample(page, "process_resident_memory_bytes"), 0);
  EXPECT_GT(sample(page, "process_open_fds"), 2);
  EXPECT_GT(sample(page, "process_start_time_seconds"), 1.6e9);
}

TEST(Telemetry, ListenersCountConnectionsAndKnowWhenTheyAccept) {
  ListenerObserver& tls = ListenerOf(Listener::tls);
  EXPECT_FALSE(tls.accepting());
  tls.listening(true);  // an instance starts...
  tls.listening(true);  // ...and a fresh one starts before it stops
  tls.listening(false);
  EXPECT_TRUE(tls.accepting());
  // Two starts need two stops before the listener counts as closed.
  tls.listening(false);
  EXPECT_FALSE(tls.accepting());
  tls.accepted();
  tls.opened(http::ConnectionProtocol::h2);
  tls.tls_handshake_failed();
  const std::string page = Metrics({});
  EXPECT_EQ(sample(page, R"(korvel_open_connections{listener="tls",protocol="h2"})"), 1);
  // Unlike a request count, a connection gauge of 0 is written; the plain listener has no h2
  // series at all, hence the -1 below.
  EXPECT_EQ(sample(page, R"(korvel_open_connections{listener="tcp",protocol="http1"})"), 0);
  EXPECT_EQ(sample(page, R"(korvel_open_connections{listener="tcp",protocol="h2"})"), -1);
  EXPECT_EQ(sample(page, R"(korvel_tls_handshake_failures_total{listener="tls"})"), 1);
  EXPECT_EQ(sample(page, R"(korvel_connections_accepted_total{listener="tls"})"), 1);
  tls.closed(http::ConnectionProtocol::h2);
  EXPECT_EQ(sample(Metrics({}), R"(korvel_open_connections{listener="tls",protocol="h2"})"), 0);
}

}  // namespace
