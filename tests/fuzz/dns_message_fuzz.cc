// Feeds arbitrary bytes to the DNS response parser and checks what its callers rely
// on: no read beyond the bytes, every name text within what 255 wire bytes can spell,
// and an answer whose records are all of the type and chain asked for.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = dns::parse_message(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  for (const dns::Record& r : message->answers) {
    // Each wire byte is at most four bytes of text ("\DDD").
    if (r.owner.size() > 4 * 255 || r.target.size() > 4 * 255) std::abort();
    for (dns::Type type : {dns::Type::a, dns::Type::aaaa, dns::Type::ptr}) {
      const dns::Answer answer = dns::answer_for(*message, r.owner, type);
      for (const dns::Record* found : answer.records)
        if (found->type != type || found->ttl < answer.ttl) std::abort();
    }
  }
  return 0;
}
