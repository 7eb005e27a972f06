#include "cmd/database_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "lib/log/log.h"

namespace korvel {
namespace {

constexpr int settleMilliseconds = 1000;

std::string nameOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The regular file `path` names now, as (device, inode), or (0, 0) for none.
std::pair<unsigned long long, unsigned long long> fileAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {0, 0};
  return {st.st_dev, st.st_ino};
}

}  // namespace

std::unique_ptr<DatabaseWatch> DatabaseWatch::start(std::vector<std::string> paths) {
  const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify < 0) {
    logging::print(std::string("Cannot watch for new databases: ") + std::strerror(errno));
    return nullptr;
  }
  std::vector<Path> watched;
  for (auto& p : paths) {
    // Renames and new files in the folder; writes only hold the settle time off, so a
    // file copied in is looked at once it is whole.
    const int folder =
        ::inotify_add_watch(inotify, folderOf(p).c_str(), IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_ONLYDIR);
    if (folder < 0) {
      logging::print("Cannot watch " + folderOf(p) + " for new databases: " + std::strerror(errno));
      ::close(inotify);
      return nullptr;
    }
    const auto [device, inode] = fileAt(p);
    watched.push_back(Path{p, nameOf(p), folder, device, inode});
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    logging::print(std::string("Cannot watch for new databases: ") + std::strerror(errno));
    ::close(inotify);
    return nullptr;
  }
  return std::unique_ptr<DatabaseWatch>(new DatabaseWatch(inotify, stop, std::move(watched)));
}

DatabaseWatch::DatabaseWatch(int inotify, int stop, std::vector<Path> paths)
    : inotify_(inotify), stop_(stop), paths_(std::move(paths)), thread_([this] { run(); }) {}

DatabaseWatch::~DatabaseWatch() {
  const std::uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(inotify_);
  ::close(stop_);
}

void DatabaseWatch::run() {
  alignas(inotify_event) char events[4096];
  int timeout = -1;  // no event waiting: no timeout
  for (;;) {
    pollfd fds[] = {{stop_, POLLIN, 0}, {inotify_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents) return;
    if (n == 0) {  // settled: no event for a second
      timeout = -1;
      if (changed()) ::kill(::getpid(), SIGHUP);
      continue;
    }
    // Any event in a watched folder starts the settle time again, whatever name it
    // reports: a link at the path may lead through another name.
    ssize_t got;
    while ((got = ::read(inotify_, events, sizeof events)) > 0) noteRenames(events, static_cast<std::size_t>(got));
    timeout = settleMilliseconds;
  }
}

void DatabaseWatch::noteRenames(const char* events, std::size_t size) {
  for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
    inotify_event e;
    std::memcpy(&e, events + at, sizeof e);
    const char* name = events + at + sizeof e;
    at += sizeof e + e.len;
    if (!(e.mask & IN_MOVED_TO) || e.len == 0 || at > size) continue;
    for (Path& p : paths_)
      if (p.folder == e.wd && p.name == name) p.renamed = true;
  }
}

bool DatabaseWatch::changed() {
  bool any = false;
  for (Path& p : paths_) {
    const auto [device, inode] = fileAt(p.path);
    // A file renamed over the path is new even when it has the inode number of one
    // removed before; a path that names no regular file (yet) waits.
    const bool renamed = std::exchange(p.renamed, false);
    if (inode == 0 || (!renamed && device == p.device && inode == p.inode)) continue;
    p.device = device;
    p.inode = inode;
    logging::print("Database " + p.path + " changed; reloading");
    any = true;
  }
  return any;
}

std::unique_ptr<DatabaseWatch> watchDatabases(const setting::settings& s) {
  if (!s.WatchDatabases) return nullptr;
  return DatabaseWatch::start({s.GeodbPath.City, s.GeodbPath.ASN});
}

}  // namespace korvel
