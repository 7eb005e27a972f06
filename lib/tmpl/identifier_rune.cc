#include "lib/tmpl/identifier_rune.h"

#include "lib/base/go_quote.h"
#include "lib/base/utf8.h"

namespace tmpl {

namespace {

// Blocks of punctuation and symbols (general punctuation, currency, arrows, math,
// technical and box drawing, dingbats, CJK punctuation, emoji).
constexpr char32_t not_letter[][2] = {
    {0x2000, 0x206F}, {0x20A0, 0x20CF}, {0x2190, 0x2BFF}, {0x2E00, 0x2E7F},   {0x3000, 0x303F},
    {0xFE10, 0xFE1F}, {0xFE30, 0xFE6F}, {0xFF01, 0xFF0F}, {0x1F000, 0x1FAFF},
};

}  // namespace

bool is_identifier_rune(char32_t r) noexcept {
  if (r < 0x80) return r == '_' || (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  if (r < 0xC0) return r == 0xAA || r == 0xB5 || r == 0xBA;
  if (r == 0xD7 || r == 0xF7 || r == base::replacement_char || !base::is_print(r)) return false;
  // Punctuation and symbol blocks; every other printable rune counts as a letter.
  for (const auto& range : not_letter)
    if (r >= range[0] && r <= range[1]) return false;
  return true;
}

}  // namespace tmpl
