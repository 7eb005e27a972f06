#include "router/generic/handlers.h"

#include "internal/httputils/header_listing.h"
#include "router/generic/client_port.h"
#include "router/generic/command_line_agent.h"
#include "router/generic/json_response.h"
#include "router/geo/formatters.h"
#include "router/geo/language.h"
#include "service/geo.h"

namespace korvel::router {

std::string pageName(std::string_view templatePath) {
  if (templatePath.empty()) return "home";
  auto slash = templatePath.find_last_of('/');
  return std::string(slash == std::string_view::npos ? templatePath : templatePath.substr(slash + 1));
}

bool wantsPage(const http::Request& request) { return !isCommandLineAgent(request.headers.first("User-Agent")); }

void getRoot(http::Context& c, const std::string& page, const service::Lookups& lookups) {
  if (!wantsPage(c.request())) return c.string(200, c.client_ip());
  c.html(200, page, ReportPageData(jsonOutput(c, lookups)));
}

void getClientPortAsString(http::Context& c) {
  std::string body(clientPort(c));
  body += '\n';
  c.string(200, body);
}

void getAllAsString(http::Context& c, const service::Lookups& lookups) {
  std::string body = "IP: " + c.client_ip() + "\nClient Port: ";
  body += clientPort(c);
  body += '\n';
  service::Geo geo(lookups, c.client().address);
  const std::string_view language = answerLanguage(c, lookups);
  if (lookups.fullRecord) {
    if (auto city = geo.LookUpCityFull()) body += geoCityRecordToString(*city, language) + '\n';
    if (auto asn = geo.LookUpASNFull()) body += geoASNRecordToString(*asn) + '\n';
  } else {
    if (auto city = geo.LookUpCity()) body += geoCityRecordToString(*city, language) + '\n';
    if (auto asn = geo.LookUpASN()) body += geoASNRecordToString(*asn) + '\n';
  }
  http::Request& r = c.request();
  r.headers.set("Host", {r.host});
  body += httputils::HeadersToSortedString(r.headers);
  c.string(200, body);
}

void getJSON(http::Context& c, const service::Lookups& lookups) {
  JSONResponse report = jsonOutput(c, lookups);
  // Encode fully first: a coordinate JSON cannot carry fails before anything is sent.
  // The buffer is the thread's own, kept from one request to the next.
  thread_local std::string body;
  body.clear();
  if (!encodeJSON(report, body, lookups.fullRecord, lookups.reverseDNS)) throw unsupportedValue(report);
  c.data(200, "application/json; charset=utf-8", body);
  if (body.capacity() > 256 * 1024) std::string().swap(body);  // one huge report keeps no memory
}

void getHostname(http::Context& c) {
  const std::optional<http::HostName>& found = c.request().host_name;
  if (found && found->confirmed) return c.string(200, found->name);
  c.string(404, "Not Found");
}

}  // namespace korvel::router
