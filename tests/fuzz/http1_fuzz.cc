// Feeds arbitrary bytes, in arbitrary pieces, to the HTTP/1.x request reader as one
// connection's input, and writes the answer to each request it yields.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/http/server/request_reader.h"
#include "lib/http/server/response_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the header limit, the second the size of each read.
  const std::size_t max_header = data[0] & 1 ? 256 : 1 << 20;
  const std::size_t piece = std::size_t{data[1]} + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  http::RequestReader reader(max_header);
  http::Request request;
  http::Response response;
  std::string out;
  for (;;) {
    auto status = reader.next(request);
    if (status == http::RequestReader::Status::ready) {
      // The header map is reused from request to request: it must hold this request's
      // fields only, each name once, in order, with a value.
      std::string_view last;
      for (auto it = request.headers.begin(); it != request.headers.end(); ++it) {
        if (it != request.headers.begin() && !(last < it->first)) __builtin_trap();
        if (it->second.empty()) __builtin_trap();
        last = it->first;
      }
      response.body = request.path + request.raw_query + request.host;
      response.headers.assign({{"X-Method", request.method}});
      out.clear();
      http::append_response(out, response, request.method == "HEAD", http::ConnectionHeader::none);
      if (reader.body_left()) break;
      continue;
    }
    if (status == http::RequestReader::Status::failed) {
      out = http::raw_answer(reader.error());
      break;
    }
    if (input.empty()) {
      reader.abandon_body();
      if (reader.next(request) != http::RequestReader::Status::ready) break;
      continue;
    }
    auto space = reader.space();
    if (space.empty()) __builtin_trap();  // the reader must always take more while it asks for more
    std::size_t n = std::min({piece, space.size(), input.size()});
    std::memcpy(space.data(), input.data(), n);
    reader.commit(n);
    input.remove_prefix(n);
  }
  return 0;
}
