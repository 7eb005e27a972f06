// Renewal: when a certificate is renewed and how long a failed attempt waits.
#pragma once

#include <chrono>
#include <cstdint>

namespace acme {

// The moment (seconds since the epoch) to renew a certificate valid from `not_before`
// to `not_after`: when a third of its life is left, less `jitter` (0 to 1) times a
// twentieth of its life, so that many clients do not all ask at once.
std::int64_t renewal_time(std::int64_t not_before, std::int64_t not_after, double jitter);

// The wait before retry `failures` (1 for the first): `first` doubled each time up
// to `longest`.
std::chrono::seconds retry_wait(int failures, std::chrono::seconds first, std::chrono::seconds longest);

}  // namespace acme
