#include "lib/http/header_map.h"

#include <algorithm>
#include <array>

namespace http {
namespace {

// RFC 9110 tchar, as a table: every field name of every request is checked.
constexpr std::array<bool, 256> token_chars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

constexpr bool token_char(unsigned char c) { return token_chars[c]; }

// The canonical form of `name` into `out`, in one pass: a byte that is no token
// character undoes it.
void canonical_into(std::string_view name, std::string& out) {
  out.assign(name);
  bool upper = true;
  for (char& c : out) {
    if (!token_char(static_cast<unsigned char>(c))) {
      out.assign(name);
      return;
    }
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
}

}  // namespace

bool is_token(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return token_char(c); });
}

std::string canonical_header_key(std::string_view name) {
  std::string out;
  canonical_into(name, out);
  return out;
}

void HeaderMap::clear() noexcept {
  size_t kept = key_.capacity();
  for (size_t i = 0; i < size_; ++i) {
    entries_[i].second.clear();
    kept += entries_[i].first.capacity() + entries_[i].second.capacity() * sizeof(std::string);
  }
  size_ = 0;
  // The storage is kept for the next request's fields, unless an unusual head (a
  // header block holds up to a mebibyte) has grown it past what requests need.
  if (entries_.size() > max_kept_entries || kept > max_kept_bytes) {
    std::vector<Entry>().swap(entries_);
    std::string().swap(key_);
  }
}

std::vector<HeaderMap::Entry>::iterator HeaderMap::lower_bound(std::string_view name) {
  return std::lower_bound(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(size_), name,
                          [](const Entry& e, std::string_view n) { return e.first < n; });
}

std::vector<HeaderMap::Entry>::iterator HeaderMap::insert(std::vector<Entry>::iterator at, std::string_view name) {
  const auto index = at - entries_.begin();
  if (size_ == entries_.size()) entries_.emplace_back();
  auto spare = entries_.begin() + static_cast<std::ptrdiff_t>(size_);
  spare->first.assign(name);  // into the spare's own storage, whatever its old name
  at = entries_.begin() + index;
  std::rotate(at, spare, spare + 1);
  ++size_;
  return at;
}

void HeaderMap::add(std::string_view name, std::string value) {
  canonical_into(name, key_);
  auto it = lower_bound(key_);
  if (it == entries_.begin() + static_cast<std::ptrdiff_t>(size_) || it->first != key_) it = insert(it, key_);
  it->second.push_back(std::move(value));
}

void HeaderMap::set(std::string_view name, std::vector<std::string> values) {
  auto it = lower_bound(name);
  if (it == entries_.begin() + static_cast<std::ptrdiff_t>(size_) || it->first != name) it = insert(it, name);
  it->second = std::move(values);
}

const std::vector<std::string>* HeaderMap::find(std::string_view name) const {
  auto it = std::lower_bound(begin(), end(), name, [](const Entry& e, std::string_view n) { return e.first < n; });
  return it != end() && it->first == name ? &it->second : nullptr;
}

std::string_view HeaderMap::first(std::string_view name) const {
  const auto* values = find(name);
  return values && !values->empty() ? std::string_view(values->front()) : std::string_view();
}

}  // namespace http
