#include "lib/mmdb/names.h"

#include <algorithm>

#include "lib/mmdb/decoder.h"

namespace mmdb {

void Names::Iterator::next() noexcept {
  if (left_ == 0 || --left_ == 0) return;
  Decoder decoder(data_, size_);
  if (!decoder.string(offset_, entry_.first) || !decoder.string(offset_, entry_.second)) left_ = 0;
}

// Reads as iteration does, with one decoder for the whole walk; languages are a few
// bytes, compared without a call.
std::string_view Names::get(std::string_view language) const noexcept {
  Decoder decoder(data_, size_);
  std::size_t offset = offset_;
  for (std::uint64_t i = 0; i < count_; ++i) {
    std::string_view key, name;
    if (!decoder.string(offset, key)) break;
    if (key.size() == language.size() && std::equal(key.begin(), key.end(), language.begin()))
      return decoder.string(offset, name) ? name : std::string_view();
    if (!decoder.step_text(offset)) break;  // another language's name, stepped over
  }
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
