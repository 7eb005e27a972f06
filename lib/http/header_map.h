// HeaderMap: request header fields by canonical name, each with its values in arrival order.
#pragma once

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
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // Appends `value` to the values of `name`, which is brought to canonical form.
  void add(std::string_view name, std::string value);
  // Replaces every value of the canonical `name` with `values`.
  void set(std::string_view name, std::vector<std::string> values);
  // Values of the canonical `name`, or nullptr when absent.
  const std::vector<std::string>* find(std::string_view name) const;
  // First value of the canonical `name`, or the empty text when absent.
  std::string_view first(std::string_view name) const;

  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }

 private:
  std::vector<Entry>::iterator lower_bound(std::string_view name);
  std::vector<Entry> entries_;
};

}  // namespace http
