// Folder: the ACME client's private folder (-acme-dir), its files written whole, and
// the lock that lets one process at a time order for it.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "lib/base/error.h"

namespace acme {

class Folder {
 public:
  // Creates `path` (mode 0700) when missing and proves that files can be made there;
  // opens the lock file. Fails with "<path>: <reason>".
  static base::Result<Folder> open(const std::string& path);
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&&) = delete;
  ~Folder();

  // The whole of file `name`, or nullopt when it does not exist; a read failure is
  // an error.
  base::Result<std::optional<std::string>> read(const std::string& name) const;
  // Replaces file `name` by `data` at once (a new file of mode 0600, synced, renamed
  // into place), so a reader sees the old text or the new one.
  base::Result<void> write(const std::string& name, const std::string& data) const;

  // Takes the folder's lock (flock on "lock"), shared by every process using the
  // folder; polls every `poll` until it is free. False when `stop` became true first.
  bool lock(const std::atomic<bool>& stop, std::chrono::milliseconds poll);
  void unlock();

  const std::string& path() const noexcept { return path_; }

 private:
  Folder(std::string path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::string path_;
  int lock_fd_ = -1;
};

}  // namespace acme
