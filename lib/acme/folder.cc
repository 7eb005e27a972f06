#include "lib/acme/folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace acme {
namespace {

base::Error system_error(const std::string& path, int err) {
  return base::Error{std::error_code(err, std::generic_category()), path + ": " + std::strerror(err)};
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

base::Result<Folder> Folder::open(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return system_error(path, errno);
  // A file made and removed again: the folder can keep what korvel writes.
  std::string probe = path + "/.probe.XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return system_error(path, errno);
  ::close(fd);
  ::unlink(probe.c_str());
  const std::string lock = path + "/lock";
  const int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return system_error(lock, errno);
  return Folder(path, lock_fd);
}

Folder::Folder(Folder&& other) noexcept : path_(std::move(other.path_)), lock_fd_(other.lock_fd_) {
  other.lock_fd_ = -1;
}

Folder::~Folder() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

base::Result<std::optional<std::string>> Folder::read(const std::string& name) const {
  const std::string file = path_ + "/" + name;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return system_error(file, errno);
  }
  std::string data;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return system_error(file, err);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

base::Result<void> Folder::write(const std::string& name, const std::string& data) const {
  const std::string file = path_ + "/" + name;
  std::string temporary = path_ + "/." + name + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());  // mode 0600
  if (fd < 0) return system_error(path_, errno);
  const bool ok = write_all(fd, data) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
    const int why = ok ? errno : err;
    ::unlink(temporary.c_str());
    return system_error(file, why);
  }
  return {};
}

bool Folder::lock(const std::atomic<bool>& stop, std::chrono::milliseconds poll) {
  while (!stop.load(std::memory_order_acquire)) {
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return true;
    std::this_thread::sleep_for(poll);
  }
  return false;
}

void Folder::unlock() { ::flock(lock_fd_, LOCK_UN); }

}  // namespace acme
