#include "internal/httputils/header_listing.h"

namespace korvel::httputils {

std::string HeadersToSortedString(const http::HeaderMap& headers) {
  // HeaderMap iterates in byte order of names already.
  size_t size = 0;
  for (const auto& [name, values] : headers)
    for (const auto& value : values) size += name.size() + value.size() + 3;
  std::string out;
  out.reserve(size);
  for (const auto& [name, values] : headers)
    for (const auto& value : values) out.append(name).append(": ").append(value).append("\n");
  return out;
}

}  // namespace korvel::httputils
