// Renders a page shaped like korvel's own (about 40 actions over a record of 14 fields
// and a map of 10 header lists), and builds that data, as a request would; renders the
// shipped map page (contrib/templates/map.html) over the same data.
#include <benchmark/benchmark.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tmpl/template.h"

namespace {

// The order is a contract with build(), which pushes bare values without names: the third name,
// ClientPort, belongs to the third value pushed, "53422". A field added or moved here needs the
// same change there.
constexpr std::string_view fields[] = {"IP",   "IPVersion",       "ClientPort", "Country",    "CountryCode",
                                       "City", "Latitude",        "Longitude",  "PostalCode", "TimeZone",
                                       "ASN",  "ASNOrganization", "Host",       "Headers"};
const tmpl::StructType page_type{"router.JSONResponse", fields};

// The outer range walks the headers and the inner one the values of each, so a header with several
// values would give a row for each; with build()'s ten lists of one value, the table gets ten
// rows.
constexpr const char* page = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>What is my IP</title></head>
<body><h1>What is my IP</h1><hr>
<h2>Your IPv{{ .IPVersion }} address is: {{ .IP }}</h2>
<table><tr><td>Client Port</td><td>{{ .ClientPort }}</td></tr><tr><td>Host</td><td>{{ .Host }}</td></tr></table>
<h3>Geolocation</h3>
<table>
<tr><td>Country</td><td>{{ .Country }}</td></tr><tr><td>Country Code</td><td>{{ .CountryCode }}</td></tr>
<tr><td>City</td><td>{{ .City }}</td></tr><tr><td>Latitude</td><td>{{ .Latitude }}</td></tr>
<tr><td>Longitude</td><td>{{ .Longitude }}</td></tr><tr><td>Postal Code</td><td>{{ .PostalCode }}</td></tr>
<tr><td>Time Zone</td><td>{{ .TimeZone }}</td></tr>
</table>
<h3>Autonomous System</h3>
<table><tr><td>ASN</td><td>{{ .ASN }}</td></tr><tr><td>ASN Organization</td><td>{{ .ASNOrganization }}</td></tr></table>
<h3>Headers</h3>
<table>
{{- range $key, $value := .Headers }}
{{- range $content := $value }}
<tr><td>{{ $key }}</td><td>{{ $content }}</td></tr>
{{- end }}
{{- end }}
</table></body></html>
)";

// The request's own strings, which the page data borrows.
struct Request {
  std::array<std::pair<std::string, std::string>, 10> headers{{
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Accept-Language", "en-US,en;q=0.5"},
      {"Cache-Control", "no-cache"},
      {"Connection", "keep-alive"},
      {"Dnt", "1"},
      {"Pragma", "no-cache"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Upgrade-Insecure-Requests", "1"},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"},
  }};
};

// Three allocations: the header values, the map entries and the fields.
tmpl::Value build(const Request& r, std::vector<tmpl::Value>& values, std::vector<tmpl::Value::Entry>& entries) {
  // The vectors belong to the caller and may hold an earlier build; emptied first, values[i] is
  // again the value of headers[i], which the second loop relies on.
  values.clear();
  entries.clear();
  values.reserve(r.headers.size());
  entries.reserve(r.headers.size());
  for (const auto& [name, value] : r.headers) values.push_back(tmpl::Value::text_view(value));
  // A second loop, because each entry holds a list of one element located at &values[i]: values
  // has to be complete by then, and must not grow or be destroyed while the result is in use.
  for (std::size_t i = 0; i < r.headers.size(); ++i)
    entries.push_back({tmpl::Value::text_view(r.headers[i].first), tmpl::Value::list_view({&values[i], 1})});
  std::vector<tmpl::Value> f;
  f.reserve(14);
  f.push_back(tmpl::Value::text_view("203.0.113.7"));
  f.emplace_back(static_cast<std::uint8_t>(4));
  f.push_back(tmpl::Value::text_view("53422"));
  f.push_back(tmpl::Value::text_view("Spain"));
  f.push_back(tmpl::Value::text_view("ES"));
  f.push_back(tmpl::Value::text_view("Madrid"));
  f.emplace_back(40.4165);
  f.emplace_back(-3.7026);
  f.push_back(tmpl::Value::text_view("28004"));
  f.push_back(tmpl::Value::text_view("Europe/Madrid"));
  f.emplace_back(static_cast<std::uint64_t>(3352));
  f.push_back(tmpl::Value::text_view("TELEFONICA DE ESPANA"));
  f.push_back(tmpl::Value::text_view("example.test:8080"));
  // The entries are borrowed like the values, so the caller keeps r, values and entries alive as
  // long as the returned Value; only the field vector f is moved into it.
  f.push_back(tmpl::Value::map_view(entries));
  return tmpl::Value::structure(page_type, std::move(f));
}

void render(benchmark::State& state, std::string_view text) {
  // Parsed once, ahead of the timed loop; the name given here is the one execute() asks for below.
  auto t = tmpl::Template::parse("home", text);
  if (!t) {
    state.SkipWithError(t.error().message.c_str());
    return;
  }
  Request r;
  std::vector<tmpl::Value> values;
  std::vector<tmpl::Value::Entry> entries;
  // Declared after what it borrows from, so it is destroyed before entries, values and r.
  tmpl::Value data = build(r, values, entries);
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto ok = t->execute("home", data, out);
    benchmark::DoNotOptimize(ok);
  }
  // Since out is emptied at the start of each pass, its size here is that of the last page alone,
  // and multiplying by the passes gives the total rendered.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void BM_RenderPage(benchmark::State& state) { render(state, page); }
BENCHMARK(BM_RenderPage);

void BM_RenderMapPage(benchmark::State& state) {
  std::ifstream file(MAP_TEMPLATE_PATH, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  // A failed open sets the failure flag of file in its constructor, and copying through rdbuf()
  // leaves the flags of file untouched, so the test still sees it after the copy.
  if (!file) {
    state.SkipWithError("cannot read " MAP_TEMPLATE_PATH);
    return;
  }
  // The temporary string lives until render() returns, which keeps the string_view parameter valid
  // throughout.
  render(state, text.str());
}
BENCHMARK(BM_RenderMapPage);

void BM_BuildData(benchmark::State& state) {
  Request r;
  for (auto _ : state) {
    // Fresh vectors in each pass make it pay for their allocations, as a new request would;
    // declared outside the loop, they would keep their capacity after the first pass and hide two
    // of the three.
    std::vector<tmpl::Value> values;
    std::vector<tmpl::Value::Entry> entries;
    tmpl::Value data = build(r, values, entries);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_BuildData);

}  // namespace

BENCHMARK_MAIN();
