// FileCopy: the bytes of a file, read once into memory the process owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/base/error.h"

namespace mmdb {

// A read-only private copy of a file's contents. Unlike a mapping of the file, it is
// not changed by a later write to the file, cannot fault when the file is truncated,
// and holds no descriptor. Copies of at least 2 MiB are aligned to 2 MiB and offered to
// transparent huge pages, which cut the TLB misses of a search-tree walk; files of
// 16 MiB and more are read by up to four threads, one part each.
//
// Kept in a folder instead, the copy is an unnamed file there (O_TMPFILE), mapped and
// then reached by no name and no descriptor: as private as the anonymous copy, but
// its pages are the page cache's, resident only where lookups touched them and
// dropped under memory pressure once written back, as a mapping of the file itself
// would be.
class FileCopy {
 public:
  FileCopy() = default;  // empty: data() is null, size() 0, release() does nothing
  FileCopy(FileCopy&& other) noexcept;
  FileCopy& operator=(FileCopy&& other) noexcept;
  FileCopy(const FileCopy&) = delete;
  FileCopy& operator=(const FileCopy&) = delete;
  ~FileCopy() { (void)release(); }

  // Reads the open file `fd` from its start to its end; `path` names it in messages.
  // Fails with "stat <path>: <reason>", "read <path>: <reason>", "invalid argument"
  // when nothing is read (an empty file, a FIFO, a character device), "no such
  // device" for a directory or another file that is neither regular nor empty, or
  // the system's reason when no memory is left. A file that shrinks while it is read
  // is copied as far as it went; one that grows is copied to its size at the start.
  static base::Result<FileCopy> read(int fd, const std::string& path);

  // The same copy, kept in an unnamed file in `folder`. Fails with Errc::copy_folder
  // and "copy <path> to <folder>: <reason>" where the folder cannot take it (no such
  // folder, no O_TMPFILE there, no space), or as read() does for the file itself.
  static base::Result<FileCopy> read_into_folder(int fd, const std::string& path, const std::string& folder);

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

  // Gives the memory back; afterwards the copy is empty. Fails with the system's
  // reason when the kernel refuses (the copy is then forgotten all the same).
  base::Result<void> release() noexcept;

 private:
  FileCopy(void* base, std::size_t length) noexcept : base_(base), length_(length) {}

  void* base_ = nullptr;  // the anonymous mapping
  std::size_t length_ = 0;
  const std::uint8_t* data_ = nullptr;  // == base_ once the file is read
  std::size_t size_ = 0;
};

}  // namespace mmdb
