#include "lib/acme/base64url.h"

namespace acme {

std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(v >> shift) & 63]);
  }
  if (bytes.size() - i == 1) {
    unsigned v = at(i) << 16;
    for (int shift : {18, 12}) out.push_back(alphabet[(v >> shift) & 63]);
  } else if (bytes.size() - i == 2) {
    unsigned v = at(i) << 16 | at(i + 1) << 8;
    for (int shift : {18, 12, 6}) out.push_back(alphabet[(v >> shift) & 63]);
  }
  return out;
}

}  // namespace acme
