// Value: the data a template reads, built by the caller once per execution.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tmpl {

enum class ValueKind : std::uint8_t { nil, boolean, int64, uint64, float64, text, list, map, structure };

// The Go type of a value where its kind alone does not say it: `name` is what %T and
// error messages call it ("uint8", "[]string", "map[string][]string"), `elem` the
// element type of a list or map (null: interface {}). A value without a type is typed
// as decoded JSON is: int, uint64, float64, string, []interface {}, map[string]interface {}.
// The element type decides what `index` gives for a missing map key: its zero value.
struct Type {
  std::string_view name;
  ValueKind kind = ValueKind::nil;
  const Type* elem = nullptr;
};

// The named fields of a struct kind, shared by every value of that kind. `name` is
// what error messages call the type ("main.Page"); `fields` are in declaration order.
struct StructType : Type {
  std::span<const std::string_view> fields;

  constexpr StructType(std::string_view type_name, std::span<const std::string_view> field_names) noexcept
      : Type{type_name, ValueKind::structure}, fields(field_names) {}
  // Index of `field`, or -1.
  int find(std::string_view field) const noexcept;
  // The same, trying first the index that `hint` remembers (plus one; 0 for none) and
  // remembering the one found there. A hint is only a guess that the lookup checks, so
  // executions on several threads may share and overwrite it freely.
  int find(std::string_view field, std::atomic<std::uint8_t>& hint) const noexcept {
    const std::size_t guess = hint.load(std::memory_order_relaxed);
    if (guess > 0 && guess <= fields.size() && same_name(fields[guess - 1], field)) return static_cast<int>(guess - 1);
    return find_and_hint(field, hint);
  }

 private:
  int find_and_hint(std::string_view field, std::atomic<std::uint8_t>& hint) const noexcept;
  // Whether the first and the last word of two texts of `n` bytes, between one and two
  // words long, are equal: then so are the texts, the words overlapping in between.
  template <typename Word>
  static bool same_ends(const char* a, const char* b, std::size_t n) noexcept {
    Word a0, a1, b0, b1;
    std::memcpy(&a0, a, sizeof(Word));
    std::memcpy(&b0, b, sizeof(Word));
    std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
    std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  // Whether two names are equal, read in words: field names are short, and a call of
  // memcmp costs more than the comparison.
  static bool same_name(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n >= 8 && n <= 16) return same_ends<std::uint64_t>(a.data(), b.data(), n);
    if (n >= 4 && n < 8) return same_ends<std::uint32_t>(a.data(), b.data(), n);
    return a == b;
  }
};

// Unsigned integers narrower than 64 bits keep their Go names.
inline constexpr Type uint8_type{"uint8", ValueKind::uint64};
inline constexpr Type uint16_type{"uint16", ValueKind::uint64};
inline constexpr Type uint32_type{"uint32", ValueKind::uint64};

// A template value: nil, bool, int64, uint64, double, text, list, map from text to
// value, or struct, with an optional Go type. Texts, lists, maps and structs are
// either owned (copied with the value) or borrowed views of storage that the caller
// keeps alive and unchanged for as long as the value is used; borrowing costs no
// allocation.
class Value {
 public:
  using Kind = ValueKind;
  struct Entry;

  Value() noexcept : kind_(Kind::nil), owned_(false) {}
  Value(bool b) noexcept : kind_(Kind::boolean), owned_(false) { b_ = b; }
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Value(T n)
  noexcept : owned_(false) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::int64;
      i_ = n;
    } else {
      kind_ = Kind::uint64;
      u_ = n;
      if constexpr (sizeof(T) == 1) type_ = &uint8_type;
      if constexpr (sizeof(T) == 2) type_ = &uint16_type;
      if constexpr (sizeof(T) == 4) type_ = &uint32_type;
    }
  }
  Value(double f) noexcept : kind_(Kind::float64), owned_(false) { f_ = f; }
  Value(const char*) = delete;  // say text() or text_view()

  // Owned text.
  static Value text(std::string_view s);
  // Borrowed text: `s` must outlive every use of the value.
  static Value text_view(std::string_view s) noexcept {
    Value v;
    v.kind_ = Kind::text;
    v.ptr_ = s.data();
    v.size_ = s.size();
    return v;
  }
  // Owned list; `type`, when given, is a list type that outlives the value.
  static Value list(std::vector<Value> items, const Type* type = nullptr);
  // Borrowed list.
  static Value list_view(std::span<const Value> items, const Type* type = nullptr) noexcept {
    Value v;
    v.kind_ = Kind::list;
    v.type_ = type;
    v.ptr_ = items.data();
    v.size_ = items.size();
    return v;
  }
  // Owned map; entries are sorted by key bytes here (later duplicates are dropped).
  static Value map(std::vector<Entry> entries, const Type* type = nullptr);
  // Borrowed map. Entries should be sorted by key bytes with unique keys, which makes
  // lookups a binary search; unsorted entries still work, at a linear cost.
  static Value map_view(std::span<const Entry> entries, const Type* type = nullptr) noexcept;
  // Owned struct: `fields` has one value per field of `type`, which must outlive it.
  static Value structure(const StructType& type, std::vector<Value> fields);
  // Borrowed struct.
  static Value structure_view(const StructType& type, std::span<const Value> fields) noexcept;
  // The zero value of `type`: false, 0, the empty text, or a nil list or map (empty,
  // and shown as nil where Go tells nil from empty); nil for no type (an interface)
  // and for a struct type.
  static Value zero(const Type* type) noexcept;

  Value(const Value& other) : kind_(Kind::nil), owned_(false) { copy_from(other); }
  Value(Value&& other) noexcept
      : kind_(other.kind_), owned_(other.owned_), sorted_(other.sorted_), type_(other.type_), size_(other.size_) {
    i_ = other.i_;  // the whole payload word, whichever member is active
    other.kind_ = Kind::nil;
    other.owned_ = false;
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      release();
      kind_ = other.kind_;
      owned_ = other.owned_;
      sorted_ = other.sorted_;
      type_ = other.type_;
      size_ = other.size_;
      i_ = other.i_;
      other.kind_ = Kind::nil;
      other.owned_ = false;
    }
    return *this;
  }
  ~Value() { release(); }

  Kind kind() const noexcept { return kind_; }
  bool is_nil() const noexcept { return kind_ == Kind::nil; }
  bool owned() const noexcept { return owned_; }

  // Accessors; each requires the matching kind.
  bool as_bool() const noexcept { return b_; }
  std::int64_t as_int() const noexcept { return i_; }
  std::uint64_t as_uint() const noexcept { return u_; }
  double as_float() const noexcept { return f_; }
  std::string_view as_text() const noexcept { return {static_cast<const char*>(ptr_), size_}; }
  std::span<const Value> as_list() const noexcept { return {static_cast<const Value*>(ptr_), size_}; }
  std::span<const Entry> as_map() const noexcept;
  std::span<const Value> fields() const noexcept { return as_list(); }
  const StructType& struct_type() const noexcept { return static_cast<const StructType&>(*type_); }
  // The value's Go type, or null when its kind gives it.
  const Type* type() const noexcept { return type_; }
  // Whether a list or map is Go's nil slice or map (a zero value) rather than an
  // empty one.
  bool nil_storage() const noexcept { return ptr_ == &nil_items_; }

  // Whether map entries are in strictly ascending key order.
  bool map_sorted() const noexcept { return sorted_; }
  // The value of `key` in a map, or nullptr.
  const Value* find(std::string_view key) const noexcept;
  // The field `name` of a struct, or nullptr; `hint`, when given, as StructType::find
  // takes it.
  const Value* field(std::string_view name, std::atomic<std::uint8_t>* hint = nullptr) const noexcept {
    const int i = hint ? struct_type().find(name, *hint) : struct_type().find(name);
    return i < 0 || static_cast<std::size_t>(i) >= size_ ? nullptr : &as_list()[i];
  }

  // A borrowed alias of this value (scalars are copied): valid while this value lives
  // and is not modified.
  Value view() const noexcept;

 private:
  void release() noexcept {
    if (owned_) free_storage();
  }
  void free_storage() noexcept;
  void copy_from(const Value& other);

  // Where the zero value of a list or map type points: it has no items of its own.
  static constexpr char nil_items_ = 0;

  Kind kind_;
  bool owned_;
  bool sorted_ = true;
  const Type* type_ = nullptr;
  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_;
    double f_;
    const void* ptr_ = nullptr;
  };
  std::size_t size_ = 0;
};

struct Value::Entry {
  Value key;  // a text
  Value value;
};

inline std::span<const Value::Entry> Value::as_map() const noexcept { return {static_cast<const Entry*>(ptr_), size_}; }

}  // namespace tmpl
