#include "lib/mmdb/file_copy.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/mmdb/errors.h"

namespace mmdb {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// An anonymous read-write mapping of `length` bytes; at least `align` aligned when
// `align` is a multiple of the page size, by mapping more and trimming both ends.
void* map_anonymous(std::size_t length, std::size_t align) {
  const std::size_t extra = align > static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) ? align : 0;
  void* raw = ::mmap(nullptr, length + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED || extra == 0) return raw;
  auto* start = static_cast<std::uint8_t*>(raw);
  auto* aligned = reinterpret_cast<std::uint8_t*>(round_up(reinterpret_cast<std::uintptr_t>(start), align));
  if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
  if (const std::size_t tail = static_cast<std::size_t>(start + length + extra - (aligned + length)); tail > 0)
    ::munmap(aligned + length, tail);
  return aligned;
}

}  // namespace

FileCopy::FileCopy(FileCopy&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

FileCopy& FileCopy::operator=(FileCopy&& other) noexcept {
  if (this != &other) {
    (void)release();
    base_ = std::exchange(other.base_, nullptr);
    length_ = std::exchange(other.length_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

base::Result<FileCopy> FileCopy::read(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    return system_error(err, fmt::format("stat {}: {}", path, reason(err)));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // The texts a shared mapping of the file gave: mmap refuses a zero length with
  // EINVAL and a directory with ENODEV.
  if (size == 0) return system_error(EINVAL, reason(EINVAL));
  if (!S_ISREG(st.st_mode)) return system_error(ENODEV, reason(ENODEV));

  const bool huge = size >= huge_page;
  const std::size_t length = round_up(size, huge ? huge_page : static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  void* base = map_anonymous(length, huge ? huge_page : 0);
  if (base == MAP_FAILED) {
    const int err = errno;
    return system_error(err, reason(err));
  }
  FileCopy copy(base, length);

  auto* out = static_cast<std::uint8_t*>(base);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      return system_error(err, fmt::format("read {}: {}", path, reason(err)));
    }
    if (n == 0) break;  // the file was truncated meanwhile
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return system_error(EINVAL, reason(EINVAL));
  // Nothing in the process writes the copy; make any attempt fault at once.
  (void)::mprotect(base, length, PROT_READ);
  // Huge pages are asked for only now, for khugepaged to merge the copy into them in
  // the background (here 16 MiB every 10 s). Asked for before the read, they would be
  // faulted in by it, which is faster where they are at hand (20 ms instead of 55 for
  // the 60 MB City database) but four times slower in a VM that gave its free memory
  // back to the host (200 ms instead of 60): start-up would wait for that. Best
  // effort: a kernel without transparent huge pages refuses, and 4 KiB pages serve.
  if (huge) (void)::madvise(base, length, MADV_HUGEPAGE);
  copy.data_ = out;
  copy.size_ = got;
  return copy;
}

base::Result<void> FileCopy::release() noexcept {
  void* base = std::exchange(base_, nullptr);
  const std::size_t length = std::exchange(length_, 0);
  data_ = nullptr;
  size_ = 0;
  if (base && ::munmap(base, length) != 0) {
    const int err = errno;
    return system_error(err, reason(err));
  }
  return {};
}

}  // namespace mmdb
