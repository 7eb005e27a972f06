// Names: a language-to-text map decoded in place, without allocating for usual sizes.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace mmdb {

// The entries of a MaxMind DB "names" map in stored order. Texts are views into the
// database bytes: valid while the handle they came from is open. Up to
// inline_capacity entries live inside the object; more spill onto the heap.
class Names {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;  // language, name
  static constexpr std::size_t inline_capacity = 10;

  // The name for `language`, or an empty text when there is none.
  std::string_view get(std::string_view language) const noexcept {
    for (const Entry& e : *this)
      if (e.first == language) return e.second;
    return {};
  }

  const Entry* begin() const noexcept { return spill_.empty() ? inline_.data() : spill_.data(); }
  const Entry* end() const noexcept { return begin() + size_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  void clear() noexcept {
    size_ = 0;
    spill_.clear();
  }

  void push_back(Entry entry) {
    if (size_ < inline_capacity) {
      inline_[size_++] = entry;
      return;
    }
    if (spill_.empty()) spill_.assign(inline_.begin(), inline_.end());
    spill_.push_back(entry);
    ++size_;
  }

  friend bool operator==(const Names& a, const Names& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a.begin()[i] != b.begin()[i]) return false;
    return true;
  }

 private:
  std::array<Entry, inline_capacity> inline_{};
  std::size_t size_ = 0;
  std::vector<Entry> spill_;
};

}  // namespace mmdb
