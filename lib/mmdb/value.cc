#include "lib/mmdb/value.h"

#include <fmt/format.h>

#include <charconv>

namespace mmdb {

Type Value::type() const noexcept {
  static constexpr Type by_index[] = {Type::String,  Type::Double, Type::Bytes, Type::Uint16,
                                      Type::Uint32,  Type::Map,    Type::Int32, Type::Uint64,
                                      Type::Uint128, Type::Array,  Type::Bool,  Type::Float};
  return by_index[data.index()];
}

std::string_view type_name(Type type) noexcept {
  static constexpr std::string_view names[] = {"extended",  "pointer",    "utf8_string", "double", "bytes",   "uint16",
                                               "uint32",    "map",        "int32",       "uint64", "uint128", "array",
                                               "container", "end_marker", "boolean",     "float"};
  const auto i = static_cast<std::size_t>(type);
  return i < std::size(names) ? names[i] : "unknown";
}

std::string describe(const Value& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(double d) const { return shortest(d); }
    std::string operator()(float f) const { return shortest(f); }
    std::string operator()(const Bytes& b) const {
      std::string out = "[";
      for (std::size_t i = 0; i < b.data.size(); ++i) out += fmt::format("{}{}", i ? " " : "", b.data[i]);
      return out + "]";
    }
    std::string operator()(const Uint128& u) const {
      return u.high ? fmt::format("0x{:x}{:016x}", u.high, u.low) : fmt::format("0x{:x}", u.low);
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Value::Map&) const { return "map"; }
    std::string operator()(const Value::Array&) const { return "array"; }
    std::string operator()(std::uint16_t n) const { return std::to_string(n); }
    std::string operator()(std::uint32_t n) const { return std::to_string(n); }
    std::string operator()(std::uint64_t n) const { return std::to_string(n); }
    std::string operator()(std::int32_t n) const { return std::to_string(n); }
    static std::string shortest(double v) {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      return std::string(buf, r.ptr);
    }
    static std::string shortest(float v) {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      return std::string(buf, r.ptr);
    }
  };
  return std::visit(Visitor{}, value.data);
}

const Value* Value::find(std::string_view key) const noexcept {
  const auto* map = std::get_if<Map>(&data);
  if (!map) return nullptr;
  for (const auto& [k, v] : *map)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace mmdb
