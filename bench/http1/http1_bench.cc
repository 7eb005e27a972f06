// Request heads as curl and a browser send them, parsed into a reused Request; the
// answer and the access-log line of each, as one request on a connection makes them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>

#include "internal/httputils/log_formatter.h"
#include "lib/http/log_params.h"
#include "lib/http/request.h"
#include "lib/http/server/request_head.h"
#include "lib/http/server/response_writer.h"

namespace {

// The empty line at the end closes the head, as HTTP/1.1 requires; a field added here goes before
// it.
constexpr std::string_view curl_head =
    "GET /json HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: curl/8.4.0\r\nAccept: */*\r\n"
    "X-Real-IP: 81.2.69.160\r\n\r\n";

constexpr std::string_view browser_head =
    "GET / HTTP/1.1\r\nHost: ip.example.test\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate, br\r\nConnection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\nSec-Fetch-Dest: document\r\nSec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: none\r\nSec-Fetch-User: ?1\r\nDNT: 1\r\n\r\n";

void parse(benchmark::State& state, std::string_view head) {
  // Declared outside the loop, so only the first iteration parses into an empty Request; the later
  // ones meet the fields the previous parse left.
  http::Request request;
  for (auto _ : state) {
    http::HeadInfo info = http::parse_request_head(head, request);
    benchmark::DoNotOptimize(info);
  }
  // Read after the loop, iterations() is the number of passes made, so the product is the bytes of
  // all heads parsed, from which the library reports a throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

void BM_ParseCurlHead(benchmark::State& state) { parse(state, curl_head); }
BENCHMARK(BM_ParseCurlHead);

void BM_ParseBrowserHead(benchmark::State& state) { parse(state, browser_head); }
BENCHMARK(BM_ParseBrowserHead);

void BM_AppendResponse(benchmark::State& state) {
  http::Response response;
  response.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  response.body.assign(420, 'x');
  std::string out;
  for (auto _ : state) {
    // Without this, out would grow by one whole answer per iteration, and the time would include
    // ever larger copies.
    out.clear();
    http::append_response(out, response, false, http::ConnectionHeader::none);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendResponse);

void BM_LogLine(benchmark::State& state) {
  http::Request request;
  (void)http::parse_request_head(browser_head, request);
  http::LogParams p;
  // The parameters point at request, which therefore has to outlive them; its parse comes first
  // because method and path below are read from the result, and it stays outside the timed loop.
  p.request = &request;
  p.time_stamp = std::chrono::system_clock::now();
  p.client_ip = "81.2.69.160";
  p.method = request.method;
  p.path = request.path;
  p.body_size = 944;
  p.latency_ns = 183221;
  for (auto _ : state) {
    // The string is made and destroyed in each pass, so both costs are part of the time.
    std::string line = korvel::httputils::GetLogFormatter(p);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_LogLine);

}  // namespace

BENCHMARK_MAIN();
