#include "lib/acme/renewal.h"

#include <algorithm>

namespace acme {

std::int64_t renewal_time(std::int64_t not_before, std::int64_t not_after, double jitter) {
  const std::int64_t life = std::max<std::int64_t>(0, not_after - not_before);
  const double early = std::clamp(jitter, 0.0, 1.0) * static_cast<double>(life) / 20;
  return not_after - life / 3 - static_cast<std::int64_t>(early);
}

std::chrono::seconds retry_wait(int failures, std::chrono::seconds first, std::chrono::seconds longest) {
  std::chrono::seconds wait = first;
  for (int i = 1; i < failures && wait < longest; ++i) wait *= 2;
  return std::min(wait, longest);
}

}  // namespace acme
