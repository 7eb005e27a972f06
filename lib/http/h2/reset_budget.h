// Reset budget: how many RST_STREAM frames a peer may send, at once and over time.
#pragma once

#include <chrono>

namespace http {

// A token bucket of `burst` tokens, refilled at `per_second` (libnghttp2's figures
// for rapid reset, CVE-2023-44487: 1000 and 33); each reset takes one.
class ResetBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double burst = 1000;
  static constexpr double per_second = 33;

  // Takes a token at `now`; false when none was left.
  bool take(Clock::time_point now) noexcept {
    if (last_ != Clock::time_point{}) {
      tokens_ += std::chrono::duration<double>(now - last_).count() * per_second;
      if (tokens_ > burst) tokens_ = burst;
    }
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double tokens_ = burst;
  Clock::time_point last_{};
};

}  // namespace http
