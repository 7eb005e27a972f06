// URL escapers: values written into URL attributes and srcset lists.
#pragma once

#include <string>
#include <string_view>

namespace tmpl::url {

// Whether `s` has no scheme, or one of http, https and mailto (in any case).
bool is_safe_url(std::string_view s) noexcept;

// Appends `s` percent-encoded. With `normalize` the characters that URLs may hold
// (reserved ones and valid %XX escapes) stay as they are and only the rest is encoded;
// without it everything but unreserved characters is encoded, for a query part.
void process_url(std::string_view s, bool normalize, std::string& out);

// Appends a srcset value: each comma-separated candidate with a safe URL and plain
// metadata is normalised; any other becomes "#ZgotmplZ".
void filter_srcset(std::string_view s, std::string& out);

}  // namespace tmpl::url
