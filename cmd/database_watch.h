// DatabaseWatch: the -watch-databases reload when a database path names a new file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/setting/setting.h"

namespace korvel {

// Watches the folders of the database paths (inotify). One second after the last
// event in them (a rename, a new file, a write: the settle time, so a series of
// changes counts once and a file being copied in is looked at when whole) it looks at
// each path: when a file was renamed to it, or it names another file than before (a
// link changed), it logs "Database <path> changed; reloading" for each and sends the
// process SIGHUP, so the signal loop runs its reload as for any SIGHUP. A write into
// the open file in place makes no new file and reloads nothing; a path that names
// nothing (removed) or no regular file waits for a file to appear. Start it after the
// signal loop has registered SIGHUP. The destructor stops the watch.
class DatabaseWatch {
 public:
  // Fails, logging "Cannot watch <folder> for new databases: <reason>" (or "Cannot
  // watch for new databases: <reason>"), when inotify refuses; nullptr then, and
  // korvel goes on without the watch (SIGHUP still reloads).
  static std::unique_ptr<DatabaseWatch> start(std::vector<std::string> paths);

  DatabaseWatch(const DatabaseWatch&) = delete;
  DatabaseWatch& operator=(const DatabaseWatch&) = delete;
  ~DatabaseWatch();

 private:
  struct Path {
    std::string path;
    std::string name;                          // the last component, as inotify names it
    int folder = -1;                           // the watch of its folder
    unsigned long long device = 0, inode = 0;  // the file it named when last looked at
    bool renamed = false;                      // a file was renamed to it since
  };

  DatabaseWatch(int inotify, int stop, std::vector<Path> paths);
  void run();
  void noteRenames(const char* events, std::size_t size);
  bool changed();

  int inotify_;
  int stop_;  // an eventfd the destructor writes
  std::vector<Path> paths_;
  std::thread thread_;
};

// -watch-databases: a watch of the two database paths of `settings`, or nullptr
// without the flag.
std::unique_ptr<DatabaseWatch> watchDatabases(const setting::settings& settings);

}  // namespace korvel
