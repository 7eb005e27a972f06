// TemplatePage: the engine's page slot filled with a parsed template or a file list.
#pragma once

#include <string>
#include <vector>

#include "lib/http/engine.h"
#include "lib/tmpl/template.h"

namespace korvel::router {

// The base URLs of this service under its IPv4-only and IPv6-only host names. When
// set, a page template has them as .IPv4URL and .IPv6URL; otherwise it has no such
// fields, as before they existed.
struct FamilyURLs {
  std::string IPv4;
  std::string IPv6;
};

// A template set parsed once, executed by many requests at once.
class ParsedPage final : public http::Page {
 public:
  explicit ParsedPage(tmpl::Template set, FamilyURLs urls = {}) : set_(std::move(set)), urls_(std::move(urls)) {}
  base::Result<void> render(std::string_view name, const http::PageData& data, std::string& out) const override;

 private:
  tmpl::Template set_;
  FamilyURLs urls_;
};

// Template files read and parsed anew for every page (the engine's debug mode), so
// edits show without a reload.
class FilePage final : public http::Page {
 public:
  explicit FilePage(std::vector<std::string> paths, FamilyURLs urls = {})
      : paths_(std::move(paths)), urls_(std::move(urls)) {}
  base::Result<void> render(std::string_view name, const http::PageData& data, std::string& out) const override;

 private:
  std::vector<std::string> paths_;
  FamilyURLs urls_;
};

}  // namespace korvel::router
