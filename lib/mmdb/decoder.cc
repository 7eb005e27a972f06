// Decoding follows the MaxMind DB file format, version 2.0: a control byte holds the
// type in its top three bits (0: extended, the type is 7 plus the next byte) and the
// size in its low five bits (29, 30, 31: the size follows in 1, 2, 3 bytes).
#include "lib/mmdb/decoder.h"

#include <fmt/format.h>

#include <array>
#include <bit>

#include "lib/mmdb/errors.h"

namespace mmdb {
namespace {

// Type names as mismatch() prints them. The three unsigned widths share one name, so a stored
// uint16 is reported as uint64. Maps and arrays do not get here, since mismatch() names them
// itself.
std::string_view go_type_name(Type t) {
  switch (t) {
    case Type::String:
      return "string";
    case Type::Double:
      return "float64";
    case Type::Float:
      return "float32";
    case Type::Bytes:
      return "[]uint8";
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
      return "uint64";
    case Type::Uint128:
      return "*big.Int";
    case Type::Int32:
      return "int";
    case Type::Bool:
      return "bool";
    default:
      return "unknown";
  }
}

// The names maps this thread has found sound, by the bytes' source, the map's payload
// offset and its count, direct-mapped. A file stores each distinct map once and
// lookups meet the same ones again and again (a country's in every lookup of that
// country), so each is checked once a thread rather than once a lookup. A source is
// never reused, so a closed reader's entries are never met again.
struct SoundNames {
  std::uint64_t source = 0;  // 0: empty
  std::size_t start = 0;
  std::uint64_t count = 0;
  std::size_t end = 0;
};
constexpr unsigned sound_names_bits = 9;
thread_local std::array<SoundNames, std::size_t{1} << sound_names_bits> sound_names;

SoundNames& sound_names_slot(std::size_t start) noexcept {
  return sound_names[(start * 0x9e3779b97f4a7c15u) >> (64 - sound_names_bits)];
}

}  // namespace

// Reads the control bytes at `offset` and checks the bounds before each read. On success
// out.payload is the position just past the type and size bytes; on failure `out` is left as it
// was.
bool Decoder::control_long(std::size_t offset, Control& out) {
  if (offset >= size_) return fail(Fault::end);
  const std::uint8_t ctrl = data_[offset++];
  unsigned type = ctrl >> 5;
  if (type == 0) {
    if (offset >= size_) return fail(Fault::end);
    type = 7u + data_[offset++];
    // An extended byte of 1 gives type 8 and one of 8 gives type 15. A byte of 0 would give 7,
    // which is below the extended range, and is refused.
    if (type < 8 || type > 15) return fail(Fault::unknown_type, type);
  }
  std::uint64_t size = ctrl & 0x1fu;
  if (size >= 29) {
    const std::size_t n = static_cast<std::size_t>(size - 28);
    // `offset` is at most size_ here, so the subtraction cannot wrap.
    if (n > size_ - offset) return fail(Fault::end);
    const std::uint64_t v = read_uint(offset, n);
    // Each form starts where the shorter one ends: 29 + 255 = 284, then 285 + 65535 = 65820. A
    // size field of 29 followed by the byte 10 means 39.
    size = size == 29 ? 29 + v : size == 30 ? 285 + v : 65821 + v;
    offset += n;
  }
  out = Control{static_cast<Type>(type), size, offset};
  return true;
}

// Moves past one value with everything nested in it, using a count of values still to pass instead
// of recursion, so deep nesting costs no stack. Pointers are stepped over, not followed.
bool Decoder::skip(std::size_t& offset) {
  std::uint64_t pending = 1;
  while (pending > 0) {
    // Every value takes at least one byte: more pending values than bytes left means
    // the data runs past the end (this also keeps `pending` from overflowing).
    if (pending > size_ - offset) return fail(Fault::end);
    Control c;
    if (!control(offset, c)) return false;
    offset = c.payload;
    switch (c.type) {
      case Type::Pointer:
      // A bool keeps its value in the size bits and a pointer its target in the control, so
      // neither has payload bytes left to pass.
      case Type::Bool:
        break;
      case Type::Map:
        // The size counts pairs. A map of 2 entries raises the count from 1 to 5, and passing the
        // map itself leaves 4.
        pending += 2 * c.size;
        break;
      case Type::Array:
        pending += c.size;
        break;
      default:
        if (!payload(c, offset)) return false;
        offset += static_cast<std::size_t>(c.size);
    }
    --pending;
  }
  return true;
}

// A key stored through a pointer; chains of pointers count toward the depth limit.
bool Decoder::read_key_at(std::size_t target, std::string_view& key) {
  Control c;
  for (int hops = 0;; ++hops) {
    // The limit also ends a chain of pointers that leads back to itself.
    if (hops > max_depth) return fail(Fault::depth);
    if (!control(target, c)) return false;
    if (c.type != Type::Pointer) break;
    // For a pointer, `size` holds the target's position in the data.
    target = static_cast<std::size_t>(c.size);
  }
  if (c.type != Type::String) return fail(Fault::key_type, static_cast<unsigned>(c.type));
  if (!payload(c, c.payload)) return false;
  // The key is a view into the data, not a copy, so it is valid only as long as the data is.
  key = std::string_view(reinterpret_cast<const char*>(data_ + c.payload), static_cast<std::size_t>(c.size));
  return true;
}

// A stored float is widened, which is exact. Both types need their full size, and `offset`
// advances only on success.
bool Decoder::decode_payload(const Control& c, std::size_t& offset, double& out) {
  if (c.type == Type::Double) {
    if (c.size != 8) return bad_size(c.type, c.size);
    if (!payload(c, offset)) return false;
    out = std::bit_cast<double>(read_uint64(offset));
  } else if (c.type == Type::Float) {
    if (c.size != 4) return bad_size(c.type, c.size);
    if (!payload(c, offset)) return false;
    out = std::bit_cast<float>(static_cast<std::uint32_t>(read_uint(offset, 4)));
  } else {
    return mismatch(c, offset, "float64");
  }
  offset += static_cast<std::size_t>(c.size);
  return true;
}

bool Decoder::decode_payload(const Control& c, std::size_t& offset, std::uint64_t& out) {
  // The limit is a maximum, since integers may be stored without their leading zero bytes: a
  // uint32 of 300 can take the two bytes 01 2C.
  std::uint64_t limit = 0;
  switch (c.type) {
    case Type::Uint16:
      limit = 2;
      break;
    case Type::Uint32:
    case Type::Int32:
      limit = 4;
      break;
    case Type::Uint64:
      limit = 8;
      break;
    default:
      return mismatch(c, offset, "uint64");
  }
  if (c.size > limit) return bad_size(c.type, c.size);
  if (!payload(c, offset)) return false;
  const std::uint64_t v = read_uint(offset, c.size);
  // A four-byte int32 with its top bit set is negative and fits no unsigned field.
  if (c.type == Type::Int32 && c.size == 4 && (v & 0x80000000u)) return mismatch(c, offset, "uint64");
  out = v;
  offset += static_cast<std::size_t>(c.size);
  return true;
}

bool Decoder::decode_payload(const Control& c, std::size_t& offset, bool& out) {
  if (c.type != Type::Bool) return mismatch(c, offset, "bool");
  if (c.size > 1) return bad_size(c.type, c.size);
  // The size is the value, so there are no payload bytes and `offset` stays.
  out = c.size == 1;
  return true;
}

// A names map's entries are checked here and read when asked for (Names): an answer
// wants one of its languages, but a value that is not a text fails the lookup, in any
// language, as a decoder that kept every entry fails it.
bool Decoder::decode_payload(const Control& c, std::size_t& offset, Names& out, int depth, bool want_end) {
  if (c.type != Type::Map) return mismatch(c, offset, "map[string]string");
  const std::size_t start = offset;
  std::size_t end = offset;
  SoundNames& known = sound_names_slot(start);
  if (source_ != 0 && known.source == source_ && known.start == start && known.count == c.size && depth < max_depth) {
    end = known.end;
  } else if (depth < max_depth && check_names(c.size, end)) {
    if (source_ != 0) known = SoundNames{source_, start, c.size, end};
  } else {
    // Read as a whole to tell what is wrong, as a decoder that kept every entry would.
    end = start;
    for (std::uint64_t i = 0; i < c.size; ++i) {
      std::string_view key, name;
      if (!read_key(end, key) || !decode(end, name, depth + 1)) return false;
    }
  }
  if (want_end) offset = end;
  out = Names(data_, size_, start, c.size);
  return true;
}

// Moves past a names map's entries, each key and value a string within the data, in
// place or one pointer away, without a message: false sends the caller to the full
// reading, which names the fault.
bool Decoder::check_names(std::uint64_t count, std::size_t& offset) {
  for (std::uint64_t i = 0; i < 2 * count; ++i)
    if (!step_text(offset)) return false;
  return true;
}

// Items are views into the data, appended to whatever `out` holds; after a failure the items read
// so far remain. The vector grows item by item, so a false count in the data claims no memory up
// front.
bool Decoder::decode_payload(const Control& c, std::size_t& offset, std::vector<std::string_view>& out, int depth) {
  if (c.type != Type::Array) return mismatch(c, offset, "[]string");
  for (std::uint64_t i = 0; i < c.size; ++i) {
    std::string_view item;
    if (!decode(offset, item, depth + 1)) return false;
    out.push_back(item);
  }
  return true;
}

bool Decoder::decode_payload(const Control& c, std::size_t& offset, Value& out, int depth) {
  // The type of the argument selects the overload that decodes; its value is only a starting point
  // and is overwritten.
  auto scalar = [&](auto v) {
    if (!decode_payload(c, offset, v)) return false;
    out.data = v;
    return true;
  };
  switch (c.type) {
    case Type::String: {
      std::string_view v;
      if (!decode_payload(c, offset, v)) return false;
      out.data = std::string(v);
      return true;
    }
    case Type::Double:
      if (c.size != 8) return bad_size(c.type, c.size);
      return scalar(0.0);
    case Type::Float: {
      if (c.size != 4) return bad_size(c.type, c.size);
      double v = 0;
      if (!decode_payload(c, offset, v)) return false;
      // Going through double loses nothing, and storing a float again keeps the value's original
      // width.
      out.data = static_cast<float>(v);
      return true;
    }
    case Type::Bool:
      return scalar(false);
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64: {
      std::uint64_t v = 0;
      if (!decode_payload(c, offset, v)) return false;
      // One overload reads all three widths. It has already limited the size by the stored type,
      // so these casts drop no bits.
      if (c.type == Type::Uint16)
        out.data = static_cast<std::uint16_t>(v);
      else if (c.type == Type::Uint32)
        out.data = static_cast<std::uint32_t>(v);
      else
        out.data = v;
      return true;
    }
    default:
      return decode_composite(c, offset, out, depth);
  }
}

bool Decoder::decode_composite(const Control& c, std::size_t& offset, Value& out, int depth) {
  switch (c.type) {
    case Type::Int32:
    case Type::Uint128:
    case Type::Bytes: {
      // Bytes have no maximum, so their limit is their own size and the check below passes.
      const std::uint64_t limit = c.type == Type::Int32 ? 4 : c.type == Type::Uint128 ? 16 : c.size;
      if (c.size > limit) return bad_size(c.type, c.size);
      if (!payload(c, offset)) return false;
      const std::size_t n = static_cast<std::size_t>(c.size);
      if (c.type == Type::Int32) {
        // Only a four-byte value can be negative: FF FF FF FF gives -1, while the single byte FF
        // is filled with zeros and gives 255.
        out.data = static_cast<std::int32_t>(static_cast<std::uint32_t>(read_uint(offset, n)));
      } else if (c.type == Type::Uint128) {
        // The low half takes the last 8 bytes. With 10 bytes the high half reads 2 and the low
        // half 8; with 5 the high half reads none.
        const std::size_t high = n > 8 ? n - 8 : 0;
        out.data = Uint128{read_uint(offset, high), read_uint(offset + high, n - high)};
      } else {
        out.data = Bytes{std::vector<std::uint8_t>(data_ + offset, data_ + offset + n)};
      }
      offset += n;
      return true;
    }
    case Type::Map: {
      // Built apart and moved into `out` once complete, so a failed entry leaves `out` unchanged.
      Value::Map map;
      for (std::uint64_t i = 0; i < c.size; ++i) {
        std::string_view key;
        if (!read_key(offset, key)) return false;
        Value v;
        if (!decode(offset, v, depth + 1)) return false;
        // Entries keep their stored order, and a repeated key is kept as a further entry.
        map.emplace_back(std::string(key), std::move(v));
      }
      out.data = std::move(map);
      return true;
    }
    case Type::Array: {
      Value::Array array;
      for (std::uint64_t i = 0; i < c.size; ++i) {
        Value v;
        if (!decode(offset, v, depth + 1)) return false;
        array.push_back(std::move(v));
      }
      out.data = std::move(array);
      return true;
    }
    default:
      return fail(Fault::unknown_type, static_cast<unsigned>(c.type));
  }
}

// Names the stored value for a type-mismatch message: "<value> (<type>)" for a scalar,
// "map" or "array" for a container.
bool Decoder::mismatch(const Control& c, std::size_t offset, std::string_view field_type) {
  std::string stored;
  if (c.type == Type::Map || c.type == Type::Array) {
    stored = c.type == Type::Map ? "map" : "array";
  } else {
    // A second decoder reads the value from a copy of the position. If the value itself is broken,
    // that decoder's state replaces this one's, and the data fault is reported instead of the
    // mismatch.
    Decoder inner(data_, size_);
    Value v;
    std::size_t at = offset;
    if (!inner.decode_payload(c, at, v, 0)) {
      *this = inner;
      return false;
    }
    stored = fmt::format("{} ({})", describe(v), go_type_name(c.type));
  }
  // The text is made now because the stored value's position is known only here; error() builds
  // the other messages from the recorded fault.
  mismatch_ = fmt::format("maxminddb: cannot unmarshal {} into type {}", stored, field_type);
  return fail(Fault::mismatch);
}

base::Error Decoder::error() const {
  switch (fault_) {
    case Fault::none:
      // With no fault recorded the call still returns an error, the general one at the end.
      break;
    case Fault::end:
      return make_error(Errc::invalid_database, "unexpected end of database");
    case Fault::depth:
      return make_error(Errc::invalid_database, "exceeded maximum data structure depth; database is likely corrupt");
    case Fault::unknown_type:
      return make_error(Errc::invalid_database, fmt::format("unknown type: {}", fault_number_));
    case Fault::key_type:
      return make_error(Errc::invalid_database, fmt::format("unexpected type when decoding string: {}", fault_number_));
    case Fault::bad_size:
      return make_error(Errc::invalid_database,
                        fmt::format("the MaxMind DB file's data section contains bad data ({} size of {})",
                                    type_name(fault_type_), fault_number_));
    case Fault::mismatch:
      return make_error(Errc::type_mismatch, mismatch_);
  }
  return make_error(Errc::invalid_database, "invalid MaxMind DB data");
}

}  // namespace mmdb
