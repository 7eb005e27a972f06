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

// Each token byte as it stands inside a word (lower case, [0]) and at the start of one
// (upper case, [1]); 0 for a byte that is no token character.
constexpr std::array<std::array<char, 256>, 2> case_tables = [] {
  std::array<std::array<char, 256>, 2> t{};
  for (int c = 0; c < 256; ++c) {
    if (!token_chars[c]) continue;
    t[0][c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    t[1][c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return t;
}();

// Writes the canonical form of `name` to the name.size() bytes at `to`, in one pass
// over a table; false, with `to` partly written, when a byte is no token character:
// such a name stays as it is.
bool canonical_to(std::string_view name, char* to) {
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char mapped = case_tables[upper][static_cast<unsigned char>(name[i])];
    if (mapped == 0) return false;
    to[i] = mapped;
    upper = mapped == '-';
  }
  return true;
}

// Byte order of names, as std::string's operator< has it. Names mostly differ in their
// first byte, which is compared here without calling memcmp.
bool name_less(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front())
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  return a < b;
}

// The first of the sorted `entries` whose name is not below `name`.
template <class It>
It lower_bound_in(It first, It last, std::string_view name) {
  return std::lower_bound(first, last, name, [](const auto& e, std::string_view n) { return name_less(e.first, n); });
}

}  // namespace

bool is_token(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return token_char(c); });
}

std::string canonical_header_key(std::string_view name) {
  std::string out(name);
  if (!canonical_to(name, out.data())) out.assign(name);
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
  return lower_bound_in(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(size_), name);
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
  // The usual name is made canonical on the stack, and copied only into a new entry.
  char near[64];
  char* to = near;
  if (name.size() > sizeof near) {
    key_.resize(name.size());
    to = key_.data();
  }
  const std::string_view key = canonical_to(name, to) ? std::string_view(to, name.size()) : name;
  auto it = lower_bound(key);
  if (it == entries_.begin() + static_cast<std::ptrdiff_t>(size_) || it->first != key) it = insert(it, key);
  it->second.push_back(std::move(value));
}

void HeaderMap::set(std::string_view name, std::vector<std::string> values) {
  auto it = lower_bound(name);
  if (it == entries_.begin() + static_cast<std::ptrdiff_t>(size_) || it->first != name) it = insert(it, name);
  it->second = std::move(values);
}

const std::vector<std::string>* HeaderMap::find(std::string_view name) const {
  // A request's map holds a handful of names, mostly of different lengths: a scan that
  // compares bytes only where the lengths agree beats a binary search there.
  if (size_ <= 16) {
    for (auto it = begin(); it != end(); ++it)
      if (it->first.size() == name.size() && std::string_view(it->first) == name) return &it->second;
    return nullptr;
  }
  auto it = lower_bound_in(begin(), end(), name);
  return it != end() && it->first == name ? &it->second : nullptr;
}

std::string_view HeaderMap::first(std::string_view name) const {
  const auto* values = find(name);
  return values && !values->empty() ? std::string_view(values->front()) : std::string_view();
}

}  // namespace http
