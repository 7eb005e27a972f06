#include "lib/http/limits/rate.h"

#include <algorithm>
#include <cassert>

namespace http::limits {

std::optional<Rate> parse_rate(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash > 10 || text.size() != slash + 2) return std::nullopt;
  std::uint64_t count = 0;
  for (char c : text.substr(0, slash)) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (count == 0 || count > 1'000'000'000) return std::nullopt;
  switch (text.back()) {
    case 's':
      return Rate{count, 1};
    case 'm':
      return Rate{count, 60};
    case 'h':
      return Rate{count, 3600};
    default:
      return std::nullopt;
  }
}

Bucket::Bucket(Rate rate, std::uint64_t burst) noexcept {
  assert(rate.count >= 1 && burst >= 1);
  const std::uint64_t period = rate.period_seconds * 1'000'000'000;
  interval_ = std::max<std::uint64_t>(1, (period + rate.count - 1) / rate.count);
  tolerance_ = (burst - 1) * interval_;
}

}  // namespace http::limits
