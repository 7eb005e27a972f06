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

}  // namespace

bool is_token(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return token_char(c); });
}

std::string canonical_header_key(std::string_view name) {
  std::string out(name);
  if (!is_token(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::vector<HeaderMap::Entry>::iterator HeaderMap::lower_bound(std::string_view name) {
  return std::lower_bound(entries_.begin(), entries_.end(), name,
                          [](const Entry& e, std::string_view n) { return e.first < n; });
}

void HeaderMap::add(std::string_view name, std::string value) {
  std::string key = canonical_header_key(name);
  auto it = lower_bound(key);
  if (it == entries_.end() || it->first != key) it = entries_.insert(it, Entry{std::move(key), {}});
  it->second.push_back(std::move(value));
}

void HeaderMap::set(std::string_view name, std::vector<std::string> values) {
  auto it = lower_bound(name);
  if (it == entries_.end() || it->first != name) it = entries_.insert(it, Entry{std::string(name), {}});
  it->second = std::move(values);
}

const std::vector<std::string>* HeaderMap::find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.first < n; });
  return it != entries_.end() && it->first == name ? &it->second : nullptr;
}

std::string_view HeaderMap::first(std::string_view name) const {
  const auto* values = find(name);
  return values && !values->empty() ? std::string_view(values->front()) : std::string_view();
}

}  // namespace http
