// Attribute types: what kind of content an HTML attribute's value holds.
#pragma once

#include <string_view>

namespace tmpl {

enum class ContentType { plain, css, html, html_attr, js, js_str, url, srcset, unsafe };

// The content type of the attribute `name` (lower case): URLs for href and src and
// names containing "src", "uri" or "url", script for on* handlers, CSS for style, and
// so on; "data-" and namespace prefixes are looked through.
ContentType attr_type(std::string_view name) noexcept;

}  // namespace tmpl
