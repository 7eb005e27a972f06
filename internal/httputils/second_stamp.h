// Second stamp: a text made from the local time of a second, made once per thread and
// second, as the access-log lines of both formats stamp themselves.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string_view>

namespace korvel::httputils {

// The text `format(buffer, size, tm)` writes for the local time of `t`'s second
// (it returns what snprintf returns). Lines of one second share the text, so
// localtime_r (which takes the time-zone lock) runs once per thread and second. One
// cache per Tag, so that two formats on one thread do not evict each other.
template <class Tag, std::size_t Size, class Format>
std::string_view secondStamp(std::chrono::system_clock::time_point t, Format format) {
  struct Cache {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    char text[Size] = {};
    std::size_t size = 0;
  };
  thread_local Cache cache;
  const std::int64_t second = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (second != cache.second) {
    const std::time_t tt = static_cast<std::time_t>(second);
    std::tm tm{};
    localtime_r(&tt, &tm);
    const int n = format(cache.text, sizeof cache.text, tm);
    cache.size = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof cache.text - 1);
    cache.second = second;
  }
  return {cache.text, cache.size};
}

}  // namespace korvel::httputils
