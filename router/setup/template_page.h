// TemplatePage: the engine's page slot filled with a parsed template or a file list.
#pragma once

#include <string>
#include <vector>

#include "lib/http/engine.h"
#include "lib/tmpl/template.h"

namespace korvel::router {

// A template set parsed once, executed by many requests at once.
class ParsedPage final : public http::Page {
 public:
  explicit ParsedPage(tmpl::Template set) : set_(std::move(set)) {}
  base::Result<void> render(std::string_view name, const http::PageData& data, std::string& out) const override;

 private:
  tmpl::Template set_;
};

// Template files read and parsed anew for every page (the engine's debug mode), so
// edits show without a reload.
class FilePage final : public http::Page {
 public:
  explicit FilePage(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  base::Result<void> render(std::string_view name, const http::PageData& data, std::string& out) const override;

 private:
  std::vector<std::string> paths_;
};

}  // namespace korvel::router
