#include "lib/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace logging {
namespace {

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string local_date_time(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void print(std::string_view message) {
  std::string line = local_date_time(std::time(nullptr));
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  write_all(STDERR_FILENO, line);  // one write(2) per line keeps concurrent lines whole
}

void fatal(std::string_view message) {
  print(message);
  std::_Exit(1);
}

}  // namespace logging
