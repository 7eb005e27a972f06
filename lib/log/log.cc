#include "lib/log/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "lib/base/fd_write.h"

namespace logging {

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
  // One write(2) per line keeps concurrent lines whole; a closed standard error loses
  // the line and nothing else.
  base::write_fully(STDERR_FILENO, line);
}

void fatal(std::string_view message) {
  print(message);
  std::_Exit(1);
}

}  // namespace logging
