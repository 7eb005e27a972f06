// Fuzzes the template parser, escaper and executor: arbitrary template text, executed
// in both modes over data built from the input, must never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tmpl/template.h"

namespace {

constexpr std::string_view fields[] = {"A", "B", "N", "F", "L", "M", "S", "H", "U"};
const tmpl::StructType type{"main.T", fields};
// A map typed as the page's headers, whose missing keys give nil lists.
constexpr tmpl::Type values_type{"[]string", tmpl::ValueKind::list};
constexpr tmpl::Type headers_type{"map[string][]string", tmpl::ValueKind::map, &values_type};
constexpr std::string_view sub_fields[] = {"X"};
const tmpl::StructType sub_type{"main.S", sub_fields};

// Data from the bytes after the first NUL: texts, numbers, a list and a map of them.
tmpl::Value make_data(std::string_view d) {
  std::vector<tmpl::Value> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= d.size() && parts.size() < 8; ++i) {
    if (i == d.size() || d[i] == '\n') {
      parts.push_back(tmpl::Value::text(d.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::vector<tmpl::Value::Entry> entries, headers;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    entries.push_back({parts[i], tmpl::Value::list({parts[i], tmpl::Value()})});
    headers.push_back({parts[i], tmpl::Value::list({parts[i]}, &values_type)});
  }
  std::vector<tmpl::Value> f;
  f.push_back(parts.empty() ? tmpl::Value() : parts[0]);
  f.push_back(parts.size() > 1 ? parts[1] : tmpl::Value::text("<script>alert('x')</script>"));
  f.push_back(tmpl::Value(static_cast<std::int64_t>(d.size()) - 3));
  f.push_back(tmpl::Value(d.empty() ? 0.5 : static_cast<double>(static_cast<unsigned char>(d[0])) / 7.0));
  f.push_back(tmpl::Value::list(parts));
  f.push_back(tmpl::Value::map(std::move(entries)));
  f.push_back(tmpl::Value::structure(sub_type, {tmpl::Value::text("javascript:alert(1)")}));
  f.push_back(tmpl::Value::map(std::move(headers), &headers_type));
  f.emplace_back(static_cast<std::uint8_t>(d.size()));
  return tmpl::Value::structure(type, std::move(f));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nul = in.find('\0');
  std::string_view text = in.substr(0, nul);
  tmpl::Value value = make_data(nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1));
  for (auto mode : {tmpl::Template::Mode::html, tmpl::Template::Mode::text}) {
    auto t = tmpl::Template::parse("f", text, mode);
    if (!t) continue;
    // A few templates of the set: escaping each one walks everything it calls.
    auto names = t->names();
    if (names.size() > 8) names.resize(8);
    for (const std::string& name : names) {
      std::string out;
      (void)t->execute(name, value, out);
    }
  }
  return 0;
}
