// Feeds untrusted request parts through the engine: the decoded path, X-Forwarded-Prefix,
// the query and the remote address. Input: four lines, path / prefix / query / remote.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/client_address.h"
#include "lib/http/engine.h"

namespace {

void reply(http::Context& c) { c.string(200, std::string(c.param("field")) + std::string(c.param("header"))); }

http::Engine& engine() {
  static http::Engine* e = [] {
    auto* built = new http::Engine(http::Mode::release, http::ProductTexts{"fuzz", "FUZZ_MODE", "[FUZZ-debug] "});
    for (const char* p :
         {"/", "/client-port", "/geo", "/geo/:field", "/asn", "/asn/:field", "/headers", "/all", "/json", "/:header"})
      built->get(p, reply, "reply");
    return built;
  }();
  return *e;
}

std::string_view take_line(std::string_view& in) {
  const std::size_t nl = in.find('\n');
  const std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// A Location never carries control bytes, never names another host and never starts
// a scheme.
void check_location(std::string_view location) {
  for (unsigned char c : location) check(c > 0x20 && c < 0x7f);
  check(location.substr(0, 2) != "//");
  const std::string_view path = location.substr(0, location.find('?'));
  check(path.find(':') == std::string_view::npos || path.find('/') < path.find(':'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::Request r;
  r.method = "GET";
  r.path = std::string(take_line(in));
  const std::string prefix(take_line(in));
  if (!prefix.empty()) r.headers.add("X-Forwarded-Prefix", prefix);
  const std::string_view query = take_line(in);
  // Servers hand over queries taken from a request line: printable bytes only.
  for (unsigned char c : query)
    if (c <= 0x20 || c >= 0x7f) return 0;
  r.raw_query = std::string(query);
  http::set_remote_addr(r, std::string(take_line(in)));
  r.proto = "HTTP/1.1";

  http::Response out;
  engine().serve(r, out);
  engine().written(r, out, http::WriteResult{out.body.size(), {}});
  if (const std::string* location = out.header("Location")) check_location(*location);

  if (const auto ip = r.peer) {
    const auto again = netaddr::parse_address(netaddr::to_string(*ip));
    check(again && *again == *ip);
  }
  return 0;
}
