// Names: a language-to-text map of a MaxMind DB file, read in place when asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

namespace mmdb {

// The entries of a stored "names" map in stored order. A lookup checks the map and
// notes where it is; get() and iteration read the entries from the database bytes when
// asked, so an answer that wants one language copies nothing else. Texts are views into those
// bytes: valid while the handle they came from is open. A copy is a few words and
// never allocates.
//
// A lookup that decodes the map checks every entry, key and value, and fails as for
// any other value where one is not a text within the data (the message a decoder
// that kept every entry gives). Reading when asked stays bounded all the same: an
// entry that cannot be read (a pointer past the data, to something other than a
// string, or in a cycle) ends the map there, and nothing is read outside the data.
class Names {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;  // language, name

  // Reads the entries in order, one each step.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    Iterator() = default;
    const Entry& operator*() const noexcept { return entry_; }
    const Entry* operator->() const noexcept { return &entry_; }
    Iterator& operator++() noexcept {
      next();
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator before = *this;
      next();
      return before;
    }
    // Iterators of one map are equal when as many entries are left after them.
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.left_ == b.left_; }

   private:
    friend class Names;
    explicit Iterator(const Names& names) noexcept
        : data_(names.data_), size_(names.size_), offset_(names.offset_), left_(names.count_ + 1u) {
      next();
    }
    void next() noexcept;  // reads the next entry; the end when there is none or it cannot be read

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t offset_ = 0;
    std::uint64_t left_ = 0;  // entries not yet read, and one for the current
    Entry entry_;
  };

  Names() = default;

  // The name for `language`, or an empty text when there is none.
  std::string_view get(std::string_view language) const noexcept;

  Iterator begin() const noexcept { return count_ == 0 ? Iterator() : Iterator(*this); }
  Iterator end() const noexcept { return Iterator(); }
  // The number of entries iteration gives (it reads them all).
  std::size_t size() const noexcept;
  bool empty() const noexcept { return begin() == end(); }
  // Every entry the map announces can be read (two texts within the data); a lookup
  // never needs to know, a check of the whole database does.
  bool whole() const noexcept { return size() == count_; }

  friend bool operator==(const Names& a, const Names& b) noexcept;

 private:
  friend class Decoder;
  // The map of `count` entries that begins at `offset` in the section of `size` bytes
  // at `data`.
  Names(const std::uint8_t* data, std::size_t size, std::size_t offset, std::uint64_t count) noexcept
      : data_(data), size_(size), offset_(offset), count_(count) {}

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t offset_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace mmdb
