#include "router/setup/template.h"

#include "lib/log/log.h"
#include "router/setup/home_page.h"
#include "router/setup/template_page.h"

namespace korvel::router {

namespace {

// The built-in page, with the other family's section when the URLs are set.
std::string builtInPage(const FamilyURLs& urls) {
  std::string page = homePage;
  if (!urls.IPv4.empty()) page.insert(page.rfind("</body>"), otherFamilySection);
  return page;
}

}  // namespace

bool SetupTemplate(http::Engine& engine, const setting::settings& settings) {
  const std::string& path = settings.TemplatePath;
  FamilyURLs urls{settings.IPv4URL, settings.IPv6URL};
  if (path.empty()) {
    auto home = tmpl::Template::parse("home", builtInPage(urls));
    if (!home) logging::fatal("built-in page: " + home.error().message);  // a build fault, caught by the tests
    engine.set_html_template(std::make_unique<ParsedPage>(std::move(*home), std::move(urls)));
    return true;
  }
  logging::print("Template " + path + " has been loaded");
  if (engine.mode() == http::Mode::debug) {
    engine.set_html_loader(std::make_unique<FilePage>(std::vector<std::string>{path}, std::move(urls)));
    return true;
  }
  auto set = tmpl::parse_files({path});
  if (!set) {
    // Serving on with the last good page beats stopping a running service; at start-up
    // there is no page yet, so the process cannot go on.
    if (engine.html_template() == nullptr)
      logging::fatal("Error loading template " + path + ": " + set.error().message);
    logging::print("Error reloading template " + path + ": " + set.error().message + "; keeping the previous template");
    return false;
  }
  engine.set_html_template(std::make_unique<ParsedPage>(std::move(*set), std::move(urls)));
  return true;
}

}  // namespace korvel::router
