// Decoder: reads MaxMind DB data-section values in place, into records or Values.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/mmdb/fields.h"
#include "lib/mmdb/names.h"
#include "lib/mmdb/value.h"

namespace mmdb {

// Nesting beyond this many levels (maps, arrays and pointer hops) is refused.
inline constexpr int max_depth = 512;

// A value's control data: its type, its size (for a pointer: the target offset) and
// the offset of its payload (for a pointer: the offset just after it).
struct Control {
  Type type;
  std::uint64_t size;
  std::size_t payload;
};

// Decodes values of one section (data or metadata) given as bytes; offsets are relative
// to the section start, as the format's pointers are. Every read is bounds-checked. A
// failing call returns false and records its reason, which error() turns into the
// reader's message. Not thread-safe; make one per lookup (it is a few words).
class Decoder {
 public:
  // `source`, where not 0, names these bytes uniquely in the process and for as long
  // as the process runs (Reader::source): under it a thread remembers the names maps
  // it has found sound, and checks each once.
  Decoder(const std::uint8_t* data, std::size_t size, std::uint64_t source = 0) noexcept
      : data_(data), size_(size), source_(source) {}

  // Reads the control byte(s) of the value at `offset`.
  [[gnu::always_inline]] bool control(std::size_t offset, Control& out) {
    if (offset >= size_) [[unlikely]]
      return fail(Fault::end);
    const std::uint8_t ctrl = data_[offset];
    const unsigned type = ctrl >> 5, size = ctrl & 0x1fu;
    if (type == static_cast<unsigned>(Type::Pointer)) return pointer(offset + 1, size, out);
    if (type != 0 && size < 29) [[likely]] {  // one byte: not extended, no size bytes
      out = Control{static_cast<Type>(type), size, offset + 1};
      return true;
    }
    return control_long(offset, out);
  }

  // Moves `offset` past the value stored there, maps and arrays whole, pointers not
  // followed, without decoding anything.
  bool skip(std::size_t& offset);

  // Decodes the value at `offset` into `out` (following a pointer) and moves `offset`
  // past the value as stored there. `depth` is the nesting level of that value.
  template <class T>
  bool decode(std::size_t& offset, T& out, int depth) {
    return decode_value(offset, out, depth, true);
  }

  // Decodes the value at `offset` into `out` as decode() does, without working out
  // where the value ends: what follows the last value a record reads is not looked at
  // (a lookup needs nothing past its record).
  template <class T>
  bool decode_at(std::size_t offset, T& out) {
    return decode_value(offset, out, 0, false);
  }

  // Reads the string at `offset`, in place or through pointers, and moves `offset` past
  // it as stored there (Names reads its keys and values with this). A string of a
  // one-byte control stored in place, the form of most names, is read in line.
  [[gnu::always_inline]] bool string(std::size_t& offset, std::string_view& out) {
    if (offset < size_) [[likely]] {
      const std::uint8_t ctrl = data_[offset];
      const std::size_t n = ctrl & 0x1fu;
      if ((ctrl >> 5) == static_cast<unsigned>(Type::String) && n < 29 && n < size_ - offset) [[likely]] {
        out = std::string_view(reinterpret_cast<const char*>(data_ + offset + 1), n);
        offset += n + 1;
        return true;
      }
    }
    return read_key(offset, out);
  }

  // Moves `offset` past a text as string() reads it, without making its view: false
  // where string() fails. A one-byte control in place or behind one pointer, the form
  // of most names, is read in line.
  [[gnu::always_inline]] bool step_text(std::size_t& offset) {
    if (offset < size_) [[likely]] {
      const std::uint8_t ctrl = data_[offset];
      Control c;
      if ((ctrl >> 5) != static_cast<unsigned>(Type::Pointer)) {
        if (is_short_text(offset)) return true;
      } else if (pointer(offset + 1, ctrl & 0x1fu, c)) {
        std::size_t target = static_cast<std::size_t>(c.size);
        if (is_short_text(target)) {
          offset = c.payload;
          return true;
        }
      }
    }
    std::string_view text;
    return read_key(offset, text);  // longer controls, pointer chains, faults
  }

  // The failure recorded by the last false result.
  base::Error error() const;

 private:
  enum class Fault : std::uint8_t { none, end, depth, unknown_type, bad_size, key_type, mismatch };

  bool fail(Fault f, std::uint64_t number = 0) {
    fault_ = f;
    fault_number_ = number;
    return false;
  }
  bool mismatch(const Control& c, std::size_t offset, std::string_view field_type);
  bool bad_size(Type t, std::uint64_t size) {
    fault_type_ = t;
    return fail(Fault::bad_size, size);
  }
  bool payload(const Control& c, std::size_t offset) { return c.size <= size_ - offset || fail(Fault::end); }
  // Eight bytes in network order, in one load (the caller has checked they are there).
  std::uint64_t read_uint64(std::size_t offset) const noexcept {
    std::uint64_t v;
    std::memcpy(&v, data_ + offset, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
  std::uint64_t read_uint(std::size_t offset, std::uint64_t n) const noexcept {
    std::uint64_t v = 0;
    for (std::uint64_t i = 0; i < n; ++i) v = (v << 8) | data_[offset + i];
    return v;
  }
  bool control_long(std::size_t offset, Control& out);

  // A pointer's two size bits give 1 to 4 more bytes; its three low bits lead the value
  // for the first three sizes, each of which starts where the previous one ends.
  [[gnu::always_inline]] bool pointer(std::size_t offset, unsigned bits, Control& out) {
    const unsigned extra = (bits >> 3) & 3u;
    if (extra + 1 > size_ - offset) [[unlikely]]
      return fail(Fault::end);
    const std::uint8_t* p = data_ + offset;
    const std::uint64_t lead = bits & 7u;
    std::uint64_t v;
    switch (extra) {
      case 0:
        v = (lead << 8) | p[0];
        break;
      case 1:
        v = ((lead << 16) | (std::uint64_t{p[0]} << 8) | p[1]) + 2048;
        break;
      case 2:
        v = ((lead << 24) | (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[1]} << 8) | p[2]) + 526336;
        break;
      default:
        v = (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) | (std::uint64_t{p[2]} << 8) | p[3];
    }
    out = Control{Type::Pointer, v, offset + extra + 1};
    return true;
  }
  [[gnu::always_inline]] bool read_key(std::size_t& offset, std::string_view& key) {
    Control c;
    if (!control(offset, c)) return false;
    if (c.type == Type::Pointer) {
      // Keys are mostly stored once and pointed to: one hop to a string is the rule.
      offset = c.payload;
      const std::size_t target = static_cast<std::size_t>(c.size);
      if (!control(target, c)) return false;
      if (c.type != Type::String) [[unlikely]]
        return read_key_at(target, key);
    } else if (c.type != Type::String) [[unlikely]] {
      return fail(Fault::key_type, static_cast<unsigned>(c.type));
    } else {
      offset = c.payload + static_cast<std::size_t>(c.size);  // checked below
    }
    if (!payload(c, c.payload)) return false;
    key = std::string_view(reinterpret_cast<const char*>(data_ + c.payload), static_cast<std::size_t>(c.size));
    return true;
  }
  bool read_key_at(std::size_t target, std::string_view& key);
  // A string of a one-byte control within the data at `offset`: moves past it.
  [[gnu::always_inline]] bool is_short_text(std::size_t& offset) const noexcept {
    if (offset >= size_) return false;
    const std::uint8_t ctrl = data_[offset];
    const std::size_t n = ctrl & 0x1fu;
    if ((ctrl >> 5) != static_cast<unsigned>(Type::String) || n >= 29 || n >= size_ - offset) return false;
    offset += n + 1;
    return true;
  }

  bool check_names(std::uint64_t count, std::size_t& offset);
  // skip(), with the values MaxMind's files mostly hold there stepped over in line: a
  // pointer (not followed) or a string or number of one control byte.
  [[gnu::always_inline]] bool skip_unread(std::size_t& offset) {
    const unsigned type = offset < size_ ? data_[offset] >> 5 : 0;
    if (type < static_cast<unsigned>(Type::Pointer) || type >= static_cast<unsigned>(Type::Map)) return skip(offset);
    Control c;
    if (!control(offset, c)) return false;
    offset = c.payload;
    if (c.type == Type::Pointer) return true;
    if (!payload(c, offset)) return false;
    offset += static_cast<std::size_t>(c.size);
    return true;
  }
  bool check_value_type(const Control& c) {
    // The data cache container and the end marker mark places in a file; neither is a
    // value a record can hold.
    if (c.type == Type::Container || c.type == Type::EndMarker) [[unlikely]]
      return fail(Fault::unknown_type, static_cast<unsigned>(c.type));
    return true;
  }

  bool decode_payload(const Control& c, std::size_t& offset, std::string_view& out) {
    if (c.type != Type::String) [[unlikely]]
      return mismatch(c, offset, "string");
    if (!payload(c, offset)) return false;
    out = std::string_view(reinterpret_cast<const char*>(data_ + offset), static_cast<std::size_t>(c.size));
    offset += out.size();
    return true;
  }
  bool decode_payload(const Control& c, std::size_t& offset, double& out);
  bool decode_payload(const Control& c, std::size_t& offset, std::uint64_t& out);
  bool decode_payload(const Control& c, std::size_t& offset, bool& out);
  bool decode_payload(const Control& c, std::size_t& offset, Names& out, int depth, bool want_end);
  bool decode_payload(const Control& c, std::size_t& offset, std::vector<std::string_view>& out, int depth);
  bool decode_payload(const Control& c, std::size_t& offset, Value& out, int depth);
  bool decode_composite(const Control& c, std::size_t& offset, Value& out, int depth);
  template <Record R>
  bool decode_payload(const Control& c, std::size_t& offset, R& out, int depth, bool want_end);
  template <Record R>
  bool decode_payload(const Control& c, std::size_t& offset, First<R>& out, int depth, bool want_end);
  // Decodes the value at `offset` into the field of `out` named `key`: 1 when it did,
  // -1 when that failed, 0 when no field has that name.
  template <Record R, std::size_t... I>
  [[gnu::always_inline]] int decode_field(std::string_view key, std::size_t& offset, R& out, int depth, bool want_end,
                                          std::index_sequence<I...>) {
    static constexpr auto table = R::mmdb_table();
    int matched = 0;
    ((matched == 0 && key_is<std::get<I>(table.fields).key.size()>(key, std::get<I>(table.fields).key.data())
          ? (matched = decode_value(offset, out.*(std::get<I>(table.fields).member), depth, want_end) ? 1 : -1)
          : 0),
     ...);
    return matched;
  }
  // A key against a field's name, whose length is known here: compared in a few
  // loads, without a call.
  template <std::size_t N>
  [[gnu::always_inline]] static bool key_is(std::string_view key, const char* name) noexcept {
    return key.size() == N && __builtin_memcmp(key.data(), name, N) == 0;
  }
  // decode(), moving `offset` to the end of the value only when `want_end`.
  template <class T>
  [[gnu::always_inline]] bool decode_value(std::size_t& offset, T& out, int depth, bool want_end);
  template <class T>
  bool decode_shared(std::size_t& offset, Shared<T>& out, int depth, bool want_end);
  template <class T>
  [[gnu::always_inline]] bool decode_stored(std::size_t& offset, T& out, int depth, bool want_end);

  const std::uint8_t* data_;
  std::size_t size_;
  std::uint64_t source_;
  Fault fault_ = Fault::none;
  Type fault_type_ = Type::Map;
  std::uint64_t fault_number_ = 0;
  std::string mismatch_;
};

template <class T>
inline bool Decoder::decode_value(std::size_t& offset, T& out, int depth, bool want_end) {
  if constexpr (is_optional<T>) {
    out.emplace();
    return decode_value(offset, *out, depth, want_end);
  } else if constexpr (is_shared<T>) {
    return decode_shared(offset, out, depth, want_end);
  } else {
    return decode_stored(offset, out, depth, want_end);
  }
}

template <class T>
inline bool Decoder::decode_stored(std::size_t& offset, T& out, int depth, bool want_end) {
  if (depth > max_depth) [[unlikely]]
    return fail(Fault::depth);
  Control c;
  if (!control(offset, c)) return false;
  offset = c.payload;
  std::size_t* at = &offset;
  std::size_t target = 0;
  if (c.type == Type::Pointer) {
    // Decode at the target, leaving `offset` just past the pointer. Each pointer counts
    // as a level, so a pointer cycle ends at the depth limit.
    do {
      if (++depth > max_depth) [[unlikely]]
        return fail(Fault::depth);
      if (!control(static_cast<std::size_t>(c.size), c)) return false;
    } while (c.type == Type::Pointer);
    target = c.payload;
    at = &target;
    want_end = false;  // the value ends where the pointer does
  }
  if (!check_value_type(c)) return false;
  if constexpr (Record<T> || is_first<T> || std::is_same_v<T, Names>)
    return decode_payload(c, *at, out, depth, want_end);
  else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, std::vector<std::string_view>>)
    return decode_payload(c, *at, out, depth);
  else
    return decode_payload(c, *at, out);
}

template <Record R>
bool Decoder::decode_payload(const Control& c, std::size_t& offset, R& out, int depth, bool want_end) {
  static constexpr auto table = R::mmdb_table();
  if (c.type != Type::Map) return mismatch(c, offset, table.name);
  for (std::uint64_t i = 0; i < c.size; ++i) {
    std::string_view key;
    if (!read_key(offset, key)) return false;
    // Only the last value's end can go unknown: the next key is read from there.
    const bool value_end = want_end || i + 1 < c.size;
    const int matched = decode_field(key, offset, out, depth + 1, value_end,
                                     std::make_index_sequence<std::tuple_size_v<decltype(table.fields)>>());
    if (matched < 0) return false;
    if (matched == 0 && value_end && !skip_unread(offset)) return false;
  }
  return true;
}

template <Record R>
bool Decoder::decode_payload(const Control& c, std::size_t& offset, First<R>& out, int depth, bool want_end) {
  static constexpr auto table = R::mmdb_table();
  if (c.type != Type::Array) return mismatch(c, offset, std::string("[]").append(table.name));
  if (c.size == 0) return true;
  out.present = true;
  if (!decode_value(offset, out.value, depth + 1, want_end)) return false;
  // Past the first element only where the caller needs the array's end.
  for (std::uint64_t i = 1; want_end && i < c.size; ++i)
    if (!skip(offset)) return false;
  return true;
}

// What a thread decoded last at the places of one kind of Shared value, by the bytes'
// source and the pointer's target, direct-mapped. A source is never reused, so a
// closed reader's entries are never met again. `depth` is the deepest level the value
// was decoded at: at that level or above the same bytes decode the same, and only a
// deeper one could meet the depth limit.
namespace detail {

template <class T>
struct SharedSlot {
  std::uint64_t source = 0;  // 0: empty
  std::size_t target = 0;
  int depth = 0;
  T value{};
};

template <class T>
SharedSlot<T>& shared_slot(std::size_t target) noexcept {
  constexpr unsigned bits = 8;
  thread_local std::array<SharedSlot<T>, std::size_t{1} << bits> slots;
  return slots[(target * 0x9e3779b97f4a7c15u) >> (64 - bits)];
}

}  // namespace detail

template <class T>
bool Decoder::decode_shared(std::size_t& offset, Shared<T>& out, int depth, bool want_end) {
  T& whole = out;
  if (source_ == 0 || offset >= size_ || (data_[offset] >> 5) != static_cast<unsigned>(Type::Pointer)) {
    T fresh{};
    if (!decode_value(offset, fresh, depth, want_end)) return false;
    whole = fresh;
    return true;
  }
  Control c;
  if (!control(offset, c)) return false;
  const auto target = static_cast<std::size_t>(c.size);
  detail::SharedSlot<T>& slot = detail::shared_slot<T>(target);
  if (slot.source == source_ && slot.target == target && depth <= slot.depth) {
    whole = slot.value;
    offset = c.payload;  // the value ends where the pointer does
    return true;
  }
  T fresh{};
  if (!decode_value(offset, fresh, depth, want_end)) return false;
  slot.source = source_;
  slot.target = target;
  slot.depth = depth;
  slot.value = fresh;
  whole = fresh;
  return true;
}

}  // namespace mmdb
