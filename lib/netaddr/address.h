// Address: an IP address as 16 bytes, with its one parser and its one text form.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace netaddr {

// An IPv6 address, or an IPv4 address in its IPv4-mapped form (::ffff:a.b.c.d).
struct Address {
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const Address&, const Address&) = default;
};

// Parses an address text. The first "." or ":" decides the form: strict dotted IPv4
// (four parts 0-255, no leading zeros but a lone "0"), held IPv4-mapped; or RFC 4291
// IPv6 with at most one "::" and an optional dotted IPv4 tail. No brackets, no zone,
// no blanks trimmed; anything else gives nullopt.
std::optional<Address> parse_address(std::string_view text);

// True for an IPv4-mapped address (ten zero bytes, then 0xff 0xff); its IPv4 form is
// the last four bytes.
constexpr bool has_ipv4_form(const Address& address) noexcept {
  const auto& b = address.bytes;
  return (b[0] | b[1] | b[2] | b[3] | b[4] | b[5] | b[6] | b[7] | b[8] | b[9]) == 0 && b[10] == 0xff && b[11] == 0xff;
}

// The standard text form: dotted for an address with an IPv4 form, otherwise RFC 5952
// (lower-case hex, no leading zeros, the longest run of two or more zero groups, the
// first on a tie, written as "::").
std::string to_string(const Address& address);

// A text form of an address or a block held in place, so that making one never
// allocates: room for the longest, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128". It
// holds only digits, a-f, ".", ":" and "/". Empty when default-made.
class Text {
 public:
  static constexpr std::size_t capacity = 43;

  std::string_view view() const noexcept { return {bytes_.data(), size_}; }
  bool empty() const noexcept { return size_ == 0; }
  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }

  // For the writers of a text form: the room, then the end of what they wrote there.
  char* data() noexcept { return bytes_.data(); }
  void set_end(const char* end) noexcept {
    assert(end >= bytes_.data() && end <= bytes_.data() + capacity);
    size_ = static_cast<std::uint8_t>(end - bytes_.data());
  }

 private:
  std::array<char, capacity> bytes_{};
  std::uint8_t size_ = 0;
};

// Writes to_string()'s text at `out`, which has room for 39 bytes (the longest IPv6
// text), and returns the end of what it wrote.
char* write_text(const Address& address, char* out) noexcept;

// Writes `n` (at most 999) in decimal at `out` and returns the end of what it wrote.
constexpr char* write_small_decimal(unsigned n, char* out) noexcept {
  assert(n < 1000);
  if (n >= 100) {
    *out++ = static_cast<char>('0' + n / 100);
    n %= 100;
    *out++ = static_cast<char>('0' + n / 10);
  } else if (n >= 10) {
    *out++ = static_cast<char>('0' + n / 10);
  }
  *out++ = static_cast<char>('0' + n % 10);
  return out;
}

// The address a.b.c.d in IPv4-mapped form.
constexpr Address ipv4_address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Address{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}};
}

}  // namespace netaddr
