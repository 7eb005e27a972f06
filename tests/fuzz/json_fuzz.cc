// Arbitrary bytes as a JSON string value: the output must be one strictly valid JSON
// string, free of raw "<", ">", "&", U+2028 and U+2029, that decodes to the input with
// each byte outside well-formed UTF-8 replaced by U+FFFD.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/encode.h"

namespace {

// Decodes one well-formed UTF-8 sequence at the start of `s` by computing the code
// point and then rejecting overlong forms, surrogates and values above U+10FFFF; a
// formulation apart from the encoder's, so the two check each other.
std::optional<std::pair<char32_t, size_t>> decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || s.size() < n) return std::nullopt;
  if (n == 1) return std::pair<char32_t, size_t>{b0, 1};
  char32_t r = b0 & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    r = (r << 6) | (b & 0x3F);
  }
  constexpr char32_t min_for_width[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < min_for_width[n] || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) return std::nullopt;
  return std::pair<char32_t, size_t>{r, n};
}

void append_utf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::optional<unsigned> hex4(std::string_view s) {
  if (s.size() < 4) return std::nullopt;
  unsigned v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return v;
}

// A strict RFC 8259 string decoder for a document that is exactly one string.
std::optional<std::string> decode_json_string(std::string_view doc) {
  if (doc.size() < 2 || doc.front() != '"' || doc.back() != '"') return std::nullopt;
  std::string_view s = doc.substr(1, doc.size() - 2);
  std::string out;
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == '"' || c < 0x20) return std::nullopt;
    if (c != '\\') {
      auto d = decode(s);
      if (!d) return std::nullopt;
      out.append(s.substr(0, d->second));
      s.remove_prefix(d->second);
      continue;
    }
    if (s.size() < 2) return std::nullopt;
    const char e = s[1];
    s.remove_prefix(2);
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'u':
        break;
      default:
        return std::nullopt;
    }
    auto u = hex4(s);
    if (!u || (*u >= 0xD800 && *u <= 0xDFFF)) return std::nullopt;  // the encoder never needs surrogate pairs
    append_utf8(out, *u);
    s.remove_prefix(4);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string want;
  for (std::string_view s = input; !s.empty();) {
    auto d = decode(s);
    append_utf8(want, d ? d->first : 0xFFFD);
    s.remove_prefix(d ? d->second : 1);
  }
  std::string doc;
  json::append_string(doc, input);
  if (doc.find_first_of("<>&") != std::string::npos) std::abort();
  if (doc.find("\xe2\x80\xa8") != std::string::npos || doc.find("\xe2\x80\xa9") != std::string::npos) std::abort();
  auto got = decode_json_string(doc);
  if (!got || *got != want) std::abort();
  return 0;
}
