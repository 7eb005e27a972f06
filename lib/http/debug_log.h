// DebugLog: the engine's diagnostic lines, written only in debug mode.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace http {

// Each line is `tag` (the program's, as "[NAME-debug] ") and the text, with a newline
// added when the text has none, in one write. Disabled, it writes nothing. Safe for
// concurrent use.
class DebugLog {
 public:
  DebugLog(bool enabled, int fd, std::string tag) : enabled_(enabled), fd_(fd), tag_(std::move(tag)) {}

  bool enabled() const noexcept { return enabled_; }
  void print(std::string_view text) const;

  template <class... Args>
  void printf(fmt::format_string<Args...> format, Args&&... args) const {
    if (enabled_) print(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  bool enabled_;
  int fd_;
  std::string tag_;
};

}  // namespace http
