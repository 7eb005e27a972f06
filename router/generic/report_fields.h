// The report's fields, described once: for each member of JSONResponse its Go field
// name (what a page template calls it), its JSON key and the member itself. The JSON
// encoders and the page data walk this list, so a field is added in one place.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "router/generic/json_response.h"

namespace korvel::router {

template <typename T, std::size_t N>
struct ReportField {
  std::string_view name;
  T JSONResponse::*member;
  // The key as a document writes it, built at compile time so that each member costs
  // one append: `,"key":`, and `{"key":` for the first member of a document.
  std::array<char, N> next_key;
  std::array<char, N> first_key;

  constexpr std::string_view key() const { return {next_key.data() + 2, N - 4}; }
};

// The field called `name` in Go and `key` in JSON, held in `member`.
template <typename T, std::size_t K>
consteval ReportField<T, K + 3> reportField(std::string_view name, const char (&key)[K], T JSONResponse::*member) {
  ReportField<T, K + 3> f{name, member, {}, {}};
  for (auto* text : {&f.next_key, &f.first_key}) {
    (*text)[1] = '"';
    for (std::size_t i = 0; i + 1 < K; ++i) (*text)[i + 2] = key[i];
    (*text)[K + 1] = '"';
    (*text)[K + 2] = ':';
  }
  f.next_key[0] = ',';
  f.first_key[0] = '{';
  return f;
}

// The report, in the order of its JSON document and of the page template's struct.
inline constexpr std::tuple reportFields{
    reportField("IP", "ip", &JSONResponse::IP),
    reportField("IPVersion", "ip_version", &JSONResponse::IPVersion),
    reportField("ClientPort", "client_port", &JSONResponse::ClientPort),
    reportField("Country", "country", &JSONResponse::Country),
    reportField("CountryCode", "country_code", &JSONResponse::CountryCode),
    reportField("City", "city", &JSONResponse::City),
    reportField("Latitude", "latitude", &JSONResponse::Latitude),
    reportField("Longitude", "longitude", &JSONResponse::Longitude),
    reportField("PostalCode", "postal_code", &JSONResponse::PostalCode),
    reportField("TimeZone", "time_zone", &JSONResponse::TimeZone),
    reportField("ASN", "asn", &JSONResponse::ASN),
    reportField("ASNOrganization", "asn_organization", &JSONResponse::ASNOrganization),
    reportField("Host", "host", &JSONResponse::Host),
    reportField("Headers", "headers", &JSONResponse::Headers),
    // -full-record's fields, after all others; a document without the flag ends above.
    reportField("Region", "region", &JSONResponse::Region),
    reportField("RegionCode", "region_code", &JSONResponse::RegionCode),
    reportField("Continent", "continent", &JSONResponse::Continent),
    reportField("ContinentCode", "continent_code", &JSONResponse::ContinentCode),
    reportField("IsInEuropeanUnion", "is_in_european_union", &JSONResponse::IsInEuropeanUnion),
    reportField("AccuracyRadius", "accuracy_radius", &JSONResponse::AccuracyRadius),
    reportField("MetroCode", "metro_code", &JSONResponse::MetroCode),
    reportField("Network", "network", &JSONResponse::Network),
    reportField("ASNNetwork", "asn_network", &JSONResponse::ASNNetwork),
    // -reverse-dns's, last.
    reportField("Hostname", "hostname", &JSONResponse::Hostname),
    reportField("HostnameConfirmed", "hostname_confirmed", &JSONResponse::HostnameConfirmed),
};

inline constexpr std::size_t reportFieldCount = std::tuple_size_v<decltype(reportFields)>;
// The fields every report has, the first of reportFields; then -full-record's, then
// -reverse-dns's.
inline constexpr std::size_t coreFieldCount = 14;
static_assert(std::get<coreFieldCount - 1>(reportFields).member == &JSONResponse::Headers);

namespace detail {

template <std::size_t Begin, std::size_t... I>
constexpr auto fieldRange(std::index_sequence<I...>) {
  return std::tuple{std::get<Begin + I>(reportFields)...};
}

}  // namespace detail

// The fields of -reverse-dns, the last of reportFields.
inline constexpr std::size_t hostNameFieldCount = 2;
static_assert(std::get<reportFieldCount - hostNameFieldCount>(reportFields).member == &JSONResponse::Hostname);

inline constexpr auto coreReportFields = detail::fieldRange<0>(std::make_index_sequence<coreFieldCount>());
inline constexpr std::size_t fullRecordFieldCount = reportFieldCount - coreFieldCount - hostNameFieldCount;
inline constexpr auto fullRecordFields =
    detail::fieldRange<coreFieldCount>(std::make_index_sequence<fullRecordFieldCount>());
inline constexpr auto hostNameFields =
    detail::fieldRange<reportFieldCount - hostNameFieldCount>(std::make_index_sequence<hostNameFieldCount>());

namespace detail {

template <auto Member, typename T, std::size_t N>
consteval bool holds(const ReportField<T, N>& f) {
  if constexpr (std::is_same_v<decltype(Member), T JSONResponse::*>) {
    return f.member == Member;
  } else {
    return false;
  }
}

// The position of `Member`'s field in reportFields; reportFieldCount when it has none.
template <auto Member>
consteval std::size_t fieldIndex() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = reportFieldCount;
    ((holds<Member>(std::get<I>(reportFields)) ? (found = I) : found), ...);
    return found;
  }
  (std::make_index_sequence<reportFieldCount>());
}

template <auto Member>
constexpr const auto& fieldOf() {
  constexpr std::size_t i = fieldIndex<Member>();
  static_assert(i < reportFieldCount, "not a field of the report");
  return std::get<i>(reportFields);
}

}  // namespace detail

// The fields of the members `Members...` (such as &JSONResponse::IP), in that order: the
// list of a document that carries part of the report.
template <auto... Members>
inline constexpr std::tuple reportFieldsOf{detail::fieldOf<Members>()...};

}  // namespace korvel::router
