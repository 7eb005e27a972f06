// Page: the installed page template that html replies render through.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace http {

// Data handed through to a page template; the installed Page knows its real type.
class PageData {
 public:
  virtual ~PageData() = default;
};

// An installed page template source.
class Page {
 public:
  virtual ~Page() = default;
  // Renders template `name` with `data`, appending to `out`. On failure `out` holds
  // what was produced before it. Safe for concurrent calls.
  virtual base::Result<void> render(std::string_view name, const PageData& data, std::string& out) const = 0;
};

}  // namespace http
