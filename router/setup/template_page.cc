#include "router/setup/template_page.h"

#include <array>

#include "router/generic/json_response.h"

namespace korvel::router {
namespace {

constexpr std::array<std::string_view, 16> reportFields = {
    "IP",         "IPVersion", "ClientPort", "Country",         "CountryCode", "City",    "Latitude", "Longitude",
    "PostalCode", "TimeZone",  "ASN",        "ASNOrganization", "Host",        "Headers", "IPv4URL",  "IPv6URL"};
// The report's own fields, and the same with the two family URLs.
const tmpl::StructType reportType{"router.JSONResponse", std::span(reportFields).first(14)};
const tmpl::StructType reportWithURLsType{"router.JSONResponse", reportFields};
// The header map's Go type: a missing name gives an empty list, as in Go.
constexpr tmpl::Type headerValuesType{"[]string", tmpl::ValueKind::list};
constexpr tmpl::Type headersType{"map[string][]string", tmpl::ValueKind::map, &headerValuesType};

// Executes `set` with the report as a struct of borrowed views: the report and its
// header map outlive the execution, so only the header listing needs storage.
base::Result<void> execute(const tmpl::Template& set, std::string_view name, const http::PageData& data,
                           const FamilyURLs& urls, std::string& out) {
  const JSONResponse& r = static_cast<const ReportPageData&>(data).report;
  std::vector<tmpl::Value> values;
  std::vector<tmpl::Value::Entry> headers;
  if (r.Headers) {
    size_t count = 0;
    for (const auto& entry : *r.Headers) count += entry.second.size();
    values.reserve(count);
    headers.reserve(r.Headers->size());
    for (const auto& [header, list] : *r.Headers) {
      size_t first = values.size();
      for (const auto& v : list) values.push_back(tmpl::Value::text_view(v));
      headers.push_back({tmpl::Value::text_view(header),
                         tmpl::Value::list_view(std::span<const tmpl::Value>(values).subspan(first, list.size()),
                                                &headerValuesType)});
    }
  }
  const std::array<tmpl::Value, 16> fields = {tmpl::Value::text_view(r.IP),
                                              tmpl::Value(r.IPVersion),
                                              tmpl::Value::text_view(r.ClientPort),
                                              tmpl::Value::text_view(r.Country),
                                              tmpl::Value::text_view(r.CountryCode),
                                              tmpl::Value::text_view(r.City),
                                              tmpl::Value(r.Latitude),
                                              tmpl::Value(r.Longitude),
                                              tmpl::Value::text_view(r.PostalCode),
                                              tmpl::Value::text_view(r.TimeZone),
                                              tmpl::Value(r.ASN),
                                              tmpl::Value::text_view(r.ASNOrganization),
                                              tmpl::Value::text_view(r.Host),
                                              tmpl::Value::map_view(headers, &headersType),
                                              tmpl::Value::text_view(urls.IPv4),
                                              tmpl::Value::text_view(urls.IPv6)};
  if (urls.IPv4.empty()) {
    return set.execute(name, tmpl::Value::structure_view(reportType, std::span(fields).first(14)), out);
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
