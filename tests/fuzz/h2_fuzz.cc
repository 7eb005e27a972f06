// Fuzzes the HTTP/2 server session: the client preface, then the input as the
// peer's bytes, fed in chunks while the output is drained. The first input byte
// picks the chunk size and whether the session is shut down halfway.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/http/h2/h2_session.h"
#include "lib/http/request.h"

namespace {

class TrivialHandler : public http::Handler {
 public:
  void serve(http::Request& request, http::Response& response) override {
    response.set_header("Content-Type", "text/plain; charset=utf-8");
    response.body = request.path;
  }
};

void drain(http::H2Session& session) {
  for (int round = 0; round < 100000; ++round) {
    std::string_view out = session.pending_output();
    if (out.empty()) return;
    session.consume_output(out.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  TrivialHandler handler;
  auto session = http::H2Session::create(handler, "192.0.2.1:1234", 0x0304, 0x1301);
  if (!session) return 0;
  http::H2Session& s = **session;
  size_t chunk = (data[0] >> 1) + 1;
  bool shut_down_halfway = data[0] & 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  drain(s);
  if (!s.feed("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")) return 0;
  for (size_t at = 0; at < input.size() && !s.finished(); at += chunk) {
    if (shut_down_halfway && at >= input.size() / 2) s.shutdown();
    if (!s.feed(input.substr(at, chunk))) break;
    drain(s);
  }
  drain(s);
  (void)s.open_streams();
  return 0;
}
