/*
 * Turns the text the kernel offers under /proc into figures in seconds and bytes. The stat line of
 * the process has to be there: without it, or with a field that does not parse, the caller gets
 * nothing. The descriptor figures and the boot time come after it, and a failure there leaves that
 * figure at 0.
 */
#include "internal/telemetry/process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace korvel::telemetry {
namespace {

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uint64_t countOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // not counting the directory's own descriptor
}

// The boot time, from /proc/stat's btime line.
std::optional<double> bootTime() {
  auto stat = readFile("/proc/stat");
  if (!stat) return std::nullopt;
  // The newline ties the match to the start of a line; at + 7 steps over it, the name and the
  // blank.
  const auto at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(stat->c_str() + at + 7, nullptr);
}

}  // namespace

std::optional<ProcessFigures> readProcessFigures() {
  auto stat = readFile("/proc/self/stat");
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses: fields follow the last ")".
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 2));
  std::string skip;
  unsigned long long utime = 0, stime = 0, start = 0, vsize = 0;
  long long rss = 0;
  // Fields 3 (state) to 13, then utime (14), stime (15), 16 to 21, starttime (22), vsize, rss.
  for (int i = 3; i <= 13; ++i) fields >> skip;
  fields >> utime >> stime;
  for (int i = 16; i <= 21; ++i) fields >> skip;
  fields >> start >> vsize >> rss;
  // A failed read sticks to the stream, so this one test covers the fields above.
  if (!fields) return std::nullopt;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  ProcessFigures out;
  // CPU times come in clock ticks: at 100 a second, 250 user and 50 system ticks make 3 seconds.
  out.cpu_seconds = static_cast<double>(utime + stime) / ticks;
  out.virtual_bytes = vsize;
  out.resident_bytes =
      static_cast<std::uint64_t>(rss > 0 ? rss : 0) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  out.open_fds = countOpenFds();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) out.max_fds = limit.rlim_cur;
  // The start is given in ticks since boot, so it needs the boot time to become a Unix time.
  if (auto boot = bootTime()) out.start_time_seconds = *boot + static_cast<double>(start) / ticks;
  return out;
}

}  // namespace korvel::telemetry
