// HeaderMap: request header fields by canonical name, each with its values in arrival order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// The canonical form of a header name: when every byte is an RFC 9110 token character,
// the first letter and every letter after "-" upper case and the other letters lower
// case; any other name is returned unchanged.
std::string canonical_header_key(std::string_view name);

// True when `name` is a non-empty RFC 9110 token.
bool is_token(std::string_view name);

// Entries are kept sorted by name in byte order, so iteration is the sorted listing.
// clear() keeps the storage of the entries for the next fields, so a map reused for
// request after request allocates little.
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;
  using const_iterator = std::vector<Entry>::const_iterator;

  HeaderMap() = default;
  HeaderMap(const HeaderMap&) = default;
  HeaderMap& operator=(const HeaderMap&) = default;
  // A moved-from map is empty.
  HeaderMap(HeaderMap&& other) noexcept
      : entries_(std::move(other.entries_)), size_(std::exchange(other.size_, 0)), key_(std::move(other.key_)) {}
  HeaderMap& operator=(HeaderMap&& other) noexcept {
    entries_ = std::move(other.entries_);
    size_ = std::exchange(other.size_, 0);
    key_ = std::move(other.key_);
    return *this;
  }

  // Appends `value` to the values of `name`, which is brought to canonical form.
  void add(std::string_view name, std::string value);
  // Replaces every value of the canonical `name` with `values`.
  void set(std::string_view name, std::vector<std::string> values);
  // Values of the canonical `name`, or nullptr when absent.
  const std::vector<std::string>* find(std::string_view name) const;
  // First value of the canonical `name`, or the empty text when absent.
  std::string_view first(std::string_view name) const;

  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.begin() + static_cast<std::ptrdiff_t>(size_); }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept;

 private:
  std::vector<Entry>::iterator lower_bound(std::string_view name);
  // A new entry named `name` at `at`, made from spare storage when there is some.
  std::vector<Entry>::iterator insert(std::vector<Entry>::iterator at, std::string_view name);

  static constexpr size_t max_kept_entries = 64;
  static constexpr size_t max_kept_bytes = 16 * 1024;

  std::vector<Entry> entries_;  // the first size_ are the map; the rest are spare, empty
  size_t size_ = 0;
  std::string key_;  // the canonical name being added, when it is too long for the stack
};

}  // namespace http
