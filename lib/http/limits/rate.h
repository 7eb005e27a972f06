// Rate: a request rate ("20/s", "600/m") and the token-bucket arithmetic that holds a client to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace http::limits {

struct Rate {
  std::uint64_t count = 0;           // requests ...
  std::uint64_t period_seconds = 1;  // ... each period: 1 ("/s"), 60 ("/m") or 3600 ("/h")

  friend bool operator==(const Rate&, const Rate&) = default;
};

// Parses "<count>/s", "/m" or "/h": count 1 to 1,000,000,000 in decimal digits, no
// sign, no blanks; nullopt for anything else.
std::optional<Rate> parse_rate(std::string_view text);

// The bucket of a rate and a burst, kept as one number per client: the theoretical
// arrival time (TAT) of the generic cell rate algorithm (ITU-T I.371), which a token
// bucket of `burst` tokens refilled one every `interval` admits exactly. A client
// never seen has TAT 0. Times are nanoseconds on one monotonic clock.
class Bucket {
 public:
  // `rate.count` and `burst` at least 1.
  Bucket(Rate rate, std::uint64_t burst) noexcept;

  struct Decision {
    bool admitted = false;
    std::uint64_t tat = 0;             // the client's TAT from now on
    std::uint64_t available = 0;       // requests it may still make at once (0 when refused)
    std::uint64_t retry_after_ns = 0;  // when refused: until one is admitted again, at least 1
  };

  // The decision for a request at `now` of a client whose TAT is `tat`: admitted when
  // the bucket holds a token, which it then takes.
  Decision admit(std::uint64_t tat, std::uint64_t now) const noexcept {
    // A TAT in the past is a full bucket: the tokens of an idle client do not pile up
    // beyond the burst.
    const std::uint64_t from = tat > now ? tat : now;
    const std::uint64_t ahead = from - now;  // how much of the tolerance is spent
    if (ahead > tolerance_) return Decision{false, tat, 0, ahead - tolerance_};
    return Decision{true, from + interval_, (tolerance_ - ahead) / interval_, 0};
  }

  std::uint64_t interval_ns() const noexcept { return interval_; }

 private:
  std::uint64_t interval_;   // between two tokens, rounded up: never faster than the rate
  std::uint64_t tolerance_;  // (burst - 1) intervals: how far the TAT may run ahead of now
};

// Whole seconds for a wait of `ns`, rounded up (Retry-After and the RateLimit window).
constexpr std::uint64_t whole_seconds(std::uint64_t ns) noexcept {
  return ns / 1'000'000'000 + (ns % 1'000'000'000 != 0);
}

}  // namespace http::limits
