#include "lib/mmdb/file_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/errno_text.h"
#include "lib/mmdb/errors.h"

namespace mmdb {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t parallel_part = std::size_t{8} << 20;  // at least this much for each reading thread
constexpr std::size_t max_threads = 4;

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

struct Part {
  std::size_t got = 0;  // bytes read from the part's start
  int error = 0;
};

// Reads [from, to) of `fd` into the same offsets of `out`, up to the end of the file.
Part read_part(int fd, std::uint8_t* out, std::size_t from, std::size_t to) {
  Part p;
  while (from + p.got < to) {
    const ssize_t n = ::pread(fd, out + from + p.got, to - from - p.got, static_cast<off_t>(from + p.got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      p.error = errno;
      break;
    }
    if (n == 0) break;  // the end of the file, which was cut short meanwhile
    p.got += static_cast<std::size_t>(n);
  }
  return p;
}

// The size of the open file `fd`, which both kinds of copy take whole. The refusals
// are the texts a shared mapping of the file gave: mmap refuses a zero length with
// EINVAL and a directory with ENODEV.
base::Result<std::size_t> size_to_copy(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    return system_error(err, fmt::format("stat {}: {}", path, base::errno_text(err)));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return system_error(EINVAL, base::errno_text(EINVAL));
  if (!S_ISREG(st.st_mode)) return system_error(ENODEV, base::errno_text(ENODEV));
  return size;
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
  const auto sized = size_to_copy(fd, path);
  if (!sized) return sized.error();
  const std::size_t size = *sized;

  const bool huge = size >= huge_page;
  const std::size_t length = round_up(size, huge ? huge_page : static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  void* base = map_anonymous(length, huge ? huge_page : 0);
  if (base == MAP_FAILED) {
    const int err = errno;
    return system_error(err, base::errno_text(err));
  }
  FileCopy copy(base, length);

  // Large files are read by several threads at once, each faulting in its own part
  // of the copy: the page faults, not the copying, cost most here.
  const std::size_t parts = std::clamp<std::size_t>(size / parallel_part, 1, max_threads);
  const std::size_t part = round_up((size + parts - 1) / parts, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  std::vector<Part> results(parts);
  {
    std::vector<std::jthread> readers;
    for (std::size_t i = 1; i < parts; ++i)
      readers.emplace_back([&, i] {
        results[i] = read_part(fd, static_cast<std::uint8_t*>(base), i * part, std::min(size, (i + 1) * part));
      });
    results[0] = read_part(fd, static_cast<std::uint8_t*>(base), 0, std::min(size, part));
  }
  // The file as far as it was read without a gap: a part that ended early was cut
  // short by a truncation while it was read.
  std::size_t got = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    if (results[i].error)
      return system_error(results[i].error, fmt::format("read {}: {}", path, base::errno_text(results[i].error)));
    got = i * part + results[i].got;
    if (got < std::min(size, (i + 1) * part)) break;
  }
  if (got == 0) return system_error(EINVAL, base::errno_text(EINVAL));
  // Nothing in the process writes the copy; make any attempt fault at once.
  (void)::mprotect(base, length, PROT_READ);
  // Huge pages are asked for only now, for khugepaged to merge the copy into them in
  // the background (here 16 MiB every 10 s). Asked for before the read, they would be
  // faulted in by it, which is faster where they are at hand (20 ms instead of 55 for
  // the 60 MB City database) but four times slower in a VM that gave its free memory
  // back to the host (200 ms instead of 60): start-up would wait for that. Best
  // effort: a kernel without transparent huge pages refuses, and 4 KiB pages serve.
  if (huge) (void)::madvise(base, length, MADV_HUGEPAGE);
  copy.data_ = static_cast<const std::uint8_t*>(base);
  copy.size_ = got;
  return copy;
}

base::Result<FileCopy> FileCopy::read_into_folder(int fd, const std::string& path, const std::string& folder) {
  const auto sized = size_to_copy(fd, path);
  if (!sized) return sized.error();
  const std::size_t size = *sized;
  const auto folder_error = [&](int err) {
    return make_error(Errc::copy_folder, fmt::format("copy {} to {}: {}", path, folder, base::errno_text(err)));
  };
  const int out = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (out < 0) return folder_error(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{out};
  // The space is taken first, so a full disk fails here rather than as a fault on a
  // page the copy could not write back.
  if (const int err = ::posix_fallocate(out, 0, static_cast<off_t>(size)); err != 0) return folder_error(err);
  // In the kernel, page cache to page cache; a file that shrinks meanwhile is copied
  // as far as it went.
  off_t from = 0;
  while (static_cast<std::size_t>(from) < size) {
    const ssize_t n = ::sendfile(out, fd, &from, size - static_cast<std::size_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      return system_error(err, fmt::format("read {}: {}", path, base::errno_text(err)));
    }
    if (n == 0) break;
  }
  const auto got = static_cast<std::size_t>(from);
  if (got == 0) return system_error(EINVAL, base::errno_text(EINVAL));
  if (got < size && ::ftruncate(out, static_cast<off_t>(got)) != 0) return folder_error(errno);
  void* base = ::mmap(nullptr, got, PROT_READ, MAP_SHARED, out, 0);
  if (base == MAP_FAILED) return folder_error(errno);
  FileCopy copy(base, got);
  // Best effort, as for the anonymous copy: where the file system keeps large folios,
  // the tree walk takes fewer TLB misses.
  if (got >= huge_page) (void)::madvise(base, got, MADV_HUGEPAGE);
  copy.data_ = static_cast<const std::uint8_t*>(base);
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
    return system_error(err, base::errno_text(err));
  }
  return {};
}

}  // namespace mmdb
