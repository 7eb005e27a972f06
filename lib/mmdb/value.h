// Value: one MaxMind DB data-section value of any type, as an owned tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mmdb {

// The data types of the MaxMind DB format, by their type numbers.
enum class Type : std::uint8_t {
  Pointer = 1,
  String = 2,
  Double = 3,
  Bytes = 4,
  Uint16 = 5,
  Uint32 = 6,
  Map = 7,
  Int32 = 8,
  Uint64 = 9,
  Uint128 = 10,
  Array = 11,
  Container = 12,
  EndMarker = 13,
  Bool = 14,
  Float = 15,
};

// The format's name of a type ("utf8_string", "uint32", "map", ...).
std::string_view type_name(Type type) noexcept;

struct Bytes {
  std::vector<std::uint8_t> data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

struct Uint128 {
  std::uint64_t high = 0, low = 0;
  friend bool operator==(const Uint128&, const Uint128&) = default;
};

// A value the writer stores and the generic decoder returns. Maps keep their entries
// in the order given. Used by tools and tests; lookups of records use field tables.
struct Value {
  using Map = std::vector<std::pair<std::string, Value>>;
  using Array = std::vector<Value>;
  using Data = std::variant<std::string, double, Bytes, std::uint16_t, std::uint32_t, Map, std::int32_t, std::uint64_t,
                            Uint128, Array, bool, float>;

  Data data;

  Value() : data(Map{}) {}
  template <class T>
  requires std::is_constructible_v<Data, T&&> Value(T&& v)
      : data(std::forward<T>(v)) {}  // NOLINT: implicit on purpose, for literals
  Value(const char* s) : data(std::string(s)) {}

  Type type() const noexcept;

  // The entry under `key` of a map value, or nullptr.
  const Value* find(std::string_view key) const noexcept;

  friend bool operator==(const Value&, const Value&) = default;
};

// A short text of a value for messages: a string as it is, numbers in decimal (a
// uint128 in hex), booleans as true/false, bytes as "[1 2 3]", containers as "map" or
// "array".
std::string describe(const Value& value);

}  // namespace mmdb
