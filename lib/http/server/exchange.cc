#include "lib/http/server/exchange.h"

#include <cassert>
#include <utility>
#include <vector>

namespace http {
namespace {

// Enough for the connections one worker serves at once under a load benchmark; the
// rest of a burst gives its memory back.
constexpr std::size_t max_pooled = 0;
// An exchange that one large request or answer made grow is freed rather than kept.
constexpr std::size_t max_kept_bytes = 16 * 1024;

struct Pool {
  std::vector<std::unique_ptr<Exchange>> free;
};

Pool& pool() {
  thread_local Pool p;
  return p;
}

std::size_t held_bytes(const Exchange& e) {
  return e.reader.buffer_capacity() + e.out.capacity() + e.response.body.capacity();
}

}  // namespace

std::unique_ptr<Exchange> ExchangePool::take(std::size_t max_header_bytes) {
  auto& free = pool().free;
  if (free.empty()) return std::make_unique<Exchange>(max_header_bytes);
  std::unique_ptr<Exchange> e = std::move(free.back());
  free.pop_back();
  e->reader.restart(max_header_bytes);
  return e;
}

void ExchangePool::give_back(std::unique_ptr<Exchange> exchange) noexcept {
  assert(exchange && exchange->reader.at_rest());
  auto& free = pool().free;
  if (free.size() >= max_pooled || held_bytes(*exchange) > max_kept_bytes) return;
  if (free.capacity() == 0) free.reserve(max_pooled);
  free.push_back(std::move(exchange));
}

std::size_t ExchangePool::pooled() noexcept { return pool().free.size(); }

}  // namespace http
