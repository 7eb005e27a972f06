// Field tables: the binding of a record type's members to the keys of a stored map.
#pragma once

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
// std::uint64_t, bool, Names, std::vector<std::string_view>, another Record or Value.
template <class T>
concept Record = requires {
  T::mmdb_table();
};

}  // namespace mmdb
