// Field tables: the binding of a record type's members to the keys of a stored map.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>

namespace mmdb {

// One binding: the map key and the member it fills.
template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
};

// A record type's bindings, with the type's name for error messages.
template <class R, class... M>
struct Table {
  std::string_view name;
  std::tuple<Field<R, M>...> fields;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

template <class R, class... M>
constexpr Table<R, M...> table(std::string_view name, Field<R, M>... fields) {
  return {name, {fields...}};
}

// A type the decoder fills from a map: it declares `static constexpr auto mmdb_table()`
// returning a Table of its fields. Members may be std::string_view, double,
// std::uint64_t, bool, Names, std::vector<std::string_view>, another Record, Value,
// First of a Record, Shared of a Record or a First, or std::optional of any of these
// (set when the key is stored).
template <class T>
concept Record = requires {
  T::mmdb_table();
};

// The first element of a stored array of maps (such as a city record's subdivisions),
// decoded as R; the elements after it are stepped over unread. `present` says whether
// the array had one.
template <Record R>
struct First {
  R value;
  bool present = false;
};

// A Record or a First that files store once and point to from many entries (a
// continent, the subdivisions of a region): the decoder keeps, a thread, what it
// decoded at each place recently met and copies it from there. It is decoded whole:
// the members of keys the stored map lacks get their defaults, not what they held
// before. A value stored in place, not behind a pointer, is decoded as any other.
template <class T>
struct Shared : T {};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
inline constexpr bool is_first = false;
template <class R>
inline constexpr bool is_first<First<R>> = true;

template <class T>
inline constexpr bool is_shared = false;
template <class T>
inline constexpr bool is_shared<Shared<T>> = true;

}  // namespace mmdb
