#include "lib/mmdb/names.h"

#include "lib/mmdb/decoder.h"

namespace mmdb {

void Names::Iterator::next() noexcept {
  if (left_ == 0 || --left_ == 0) return;
  Decoder decoder(data_, size_);
  if (!decoder.string_entry(offset_, entry_.first, entry_.second)) left_ = 0;
}

std::string_view Names::get(std::string_view language) const noexcept {
  for (const Entry& e : *this)
    if (e.first == language) return e.second;
  return {};
}

std::size_t Names::size() const noexcept {
  std::size_t n = 0;
  for (Iterator i = begin(); i != end(); ++i) ++n;
  return n;
}

bool operator==(const Names& a, const Names& b) noexcept {
  Names::Iterator i = a.begin(), j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j)
    if (*i != *j) return false;
  return i == a.end() && j == b.end();
}

}  // namespace mmdb
