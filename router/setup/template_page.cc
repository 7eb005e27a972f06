#include "router/setup/template_page.h"

#include <array>
#include <cassert>
#include <optional>
#include <tuple>
#include <type_traits>

#include "router/generic/json_response.h"
#include "router/generic/report_fields.h"

namespace korvel::router {
namespace {

// The report's field names (those of -full-record too: zero or nil without the flag,
// so that one template, such as the map's, serves with and without it), then the
// two family URLs.
constexpr auto pageFieldNames = std::apply(
    [](const auto&... f) {
      return std::array<std::string_view, reportFieldCount + 2>{f.name..., "IPv4URL", "IPv6URL"};
    },
    reportFields);
// The report's own fields, and the same with the two family URLs.
const tmpl::StructType reportType{"router.JSONResponse", std::span(pageFieldNames).first(reportFieldCount)};
const tmpl::StructType reportWithURLsType{"router.JSONResponse", pageFieldNames};
// The header map's Go type: a missing name gives an empty list, as in Go.
constexpr tmpl::Type headerValuesType{"[]string", tmpl::ValueKind::list};
constexpr tmpl::Type headersType{"map[string][]string", tmpl::ValueKind::map, &headerValuesType};

// Executes `set` with the report as a struct of borrowed views: the report and its
// header map outlive the execution, so only the header listing needs storage.
base::Result<void> execute(const tmpl::Template& set, std::string_view name, const http::PageData& data,
                           const FamilyURLs& urls, std::string& out) {
  const JSONResponse& r = static_cast<const ReportPageData&>(data).report;
  // The views of the header listing, kept by the thread from one page to the next so
  // that a page allocates nothing for them once a request with as many fields has
  // come. An execution never renders another page, so the storage has one user.
  thread_local std::vector<tmpl::Value> values;
  thread_local std::vector<tmpl::Value::Entry> headers;
  values.clear();
  headers.clear();
  if (r.Headers) {
    size_t count = 0;
    for (const auto& entry : *r.Headers) count += entry.second.size();
    // Reserved up front: the list views below point into `values`.
    values.reserve(count);
    headers.reserve(r.Headers->size());
    [[maybe_unused]] const tmpl::Value* const reserved = values.data();
    for (const auto& [header, list] : *r.Headers) {
      size_t first = values.size();
      for (const auto& v : list) values.push_back(tmpl::Value::text_view(v));
      headers.push_back({tmpl::Value::text_view(header),
                         tmpl::Value::list_view(std::span<const tmpl::Value>(values).subspan(first, list.size()),
                                                &headerValuesType)});
    }
    assert(values.data() == reserved && values.size() == count);  // no list view was moved
  }
  auto value = [&](const auto& member) {
    using T = std::decay_t<decltype(member)>;
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
      return tmpl::Value::text_view(member);
    } else if constexpr (std::is_same_v<T, netaddr::Text>) {
      return tmpl::Value::text_view(member.view());
    } else if constexpr (std::is_same_v<T, const http::HeaderMap*>) {
      return tmpl::Value::map_view(headers, &headersType);
    } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
      return member ? tmpl::Value(*member) : tmpl::Value();  // nil, as a Go pointer would be
    } else if constexpr (std::is_same_v<T, PresentOnly>) {
      return member.value ? tmpl::Value(*member.value) : tmpl::Value();
    } else {
      return tmpl::Value(member);
    }
  };
  const auto fields = std::apply(
      [&](const auto&... f) {
        return std::array<tmpl::Value, reportFieldCount + 2>{value(r.*f.member)..., tmpl::Value::text_view(urls.IPv4),
                                                             tmpl::Value::text_view(urls.IPv6)};
      },
      reportFields);
  if (urls.IPv4.empty()) {
    return set.execute(name, tmpl::Value::structure_view(reportType, std::span(fields).first(reportFieldCount)), out);
  }
  return set.execute(name, tmpl::Value::structure_view(reportWithURLsType, fields), out);
}

}  // namespace

base::Result<void> ParsedPage::render(std::string_view name, const http::PageData& data, std::string& out) const {
  return execute(set_, name, data, urls_, out);
}

base::Result<void> FilePage::render(std::string_view name, const http::PageData& data, std::string& out) const {
  auto set = tmpl::parse_files(paths_);
  if (!set) return set.error();
  return execute(*set, name, data, urls_, out);
}

}  // namespace korvel::router
