#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cmd/app.h"
#include "lib/base/errno_text.h"
#include "lib/log/log.h"

namespace korvel {
namespace {

// The -access-log file, opened for appending: every write goes to its end, so lines
// from before a rotation's rename never land in the new file's middle.
int openAccessLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

// Standard output that is a regular file opened without O_APPEND (a shell's `>`) is
// switched to appending, as `>>` opens it: the workers' lines then skip the lock on the
// offset they would share (base::LogSink), a line still lands at the end, and after
// logrotate's copytruncate the next one starts the file again instead of leaving a
// hole of zeros. Writes of others through the same description (`2>&1`) append too,
// so none overwrites a line.
void appendToStandardOutput() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags >= 0 && (flags & O_APPEND) == 0) ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_APPEND);
}

}  // namespace

void setupAccessLog(App& app) {
  int fd = STDOUT_FILENO;
  if (const std::string& path = app.appSettings.AccessLogPath; !path.empty()) {
    fd = openAccessLog(path);
    if (fd < 0) logging::fatal("open " + path + ": " + base::errno_text(errno));
  } else {
    appendToStandardOutput();
  }
  base::LogSink::Options options;
  options.on_dropped = [](std::uint64_t dropped, std::uint64_t total) {
    logging::print("Access log: " + std::to_string(dropped) + " lines dropped (" + std::to_string(total) +
                   " in all): the log did not take them");
  };
  app.accessLog = std::make_shared<base::LogSink>(fd, std::move(options));
}

void reopenAccessLog(App& app) {
  const std::string& path = app.appSettings.AccessLogPath;
  if (path.empty()) return;
  app.workers->flush_lines();  // the lines answered before the signal go to the old file
  const int fd = openAccessLog(path);
  if (fd < 0) {
    logging::print("Access log: cannot reopen " + path + ": " + base::errno_text(errno) +
                   "; writing on to the file open before");
    return;
  }
  app.accessLog->replace(fd, accessLogStopBound);
}

void stopAccessLog(App& app) {
  if (app.accessLog) app.accessLog->stop(accessLogStopBound);
}

}  // namespace korvel
