#include "lib/http/tls/pem.h"

#include <array>
#include <cstdint>

namespace http {
namespace {

constexpr std::string_view begin_marker = "-----BEGIN ";
constexpr std::string_view end_marker = "\n-----END ";
constexpr std::string_view dashes = "-----";

// Splits off the first line; the line loses its newline and any trailing blanks,
// tabs and carriage returns.
std::string_view take_line(std::string_view& text) {
  size_t eol = text.find('\n');
  std::string_view line = text.substr(0, eol);
  text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
  size_t last = line.find_last_not_of(" \t\r");
  return line.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

constexpr std::array<int8_t, 256> base64_values = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return values;
}();

// Standard padded base64 (RFC 4648); blanks, tabs and line breaks are ignored.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') digits.push_back(c);
  if (digits.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(digits.size() / 4 * 3);
  for (size_t at = 0; at < digits.size(); at += 4) {
    bool last = at + 4 == digits.size();
    size_t padding = 0;
    if (last && digits[at + 3] == '=') padding = digits[at + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t i = 0; i < 4 - padding; ++i) {
      int8_t v = base64_values[static_cast<unsigned char>(digits[at + i])];
      if (v < 0) return std::nullopt;
      group |= static_cast<uint32_t>(v) << (18 - 6 * i);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

// Skips the header lines ("Name: value") that may open a block body. False when
// the text ends first.
bool skip_headers(std::string_view& rest, bool& had_headers) {
  had_headers = false;
  for (;;) {
    if (rest.empty()) return false;
    std::string_view next = rest;
    if (take_line(next).find(':') == std::string_view::npos) return true;
    had_headers = true;
    rest = next;
  }
}

}  // namespace

std::optional<PemBlock> next_pem_block(std::string_view& input) {
  std::string_view rest = input;
  for (;;) {
    if (rest.starts_with(begin_marker)) {
      rest.remove_prefix(begin_marker.size());
    } else if (size_t at = rest.find("\n-----BEGIN "); at != std::string_view::npos) {
      rest.remove_prefix(at + 1 + begin_marker.size());
    } else {
      return std::nullopt;
    }
    std::string_view type_line = take_line(rest);
    if (!type_line.ends_with(dashes)) continue;
    std::string_view type = type_line.substr(0, type_line.size() - dashes.size());

    bool had_headers = false;
    if (!skip_headers(rest, had_headers)) return std::nullopt;

    // Without headers the END line may follow the BEGIN line directly.
    size_t end_at = 0, trailer_at = end_marker.size() - 1;
    if (had_headers || !rest.starts_with(end_marker.substr(1))) {
      end_at = rest.find(end_marker);
      if (end_at == std::string_view::npos) continue;
      trailer_at = end_at + end_marker.size();
    }
    std::string_view trailer = rest.substr(trailer_at);
    if (trailer.size() < type.size() + dashes.size()) continue;
    std::string_view after_end = trailer.substr(type.size() + dashes.size());
    trailer = trailer.substr(0, type.size() + dashes.size());
    if (!trailer.starts_with(type) || !trailer.ends_with(dashes)) continue;
    if (!take_line(after_end).empty()) continue;

    std::optional<std::string> bytes = decode_base64(rest.substr(0, end_at));
    if (!bytes) continue;
    std::string_view tail = rest.substr(trailer_at);
    take_line(tail);
    input = tail;
    return PemBlock{std::string(type), std::move(*bytes)};
  }
}

}  // namespace http
