// Handlers of "/", "/client-port", "/all", "/json" and "/hostname".
#pragma once

#include <string>
#include <string_view>

#include "lib/http/engine.h"
#include "service/geo.h"

namespace korvel::router {

// Command-line agents get the bare client address, browsers the page installed as
// `page` (see pageName).
void getRoot(http::Context& c, const std::string& page, const service::Lookups& lookups);
// The client port and a line feed.
void getClientPortAsString(http::Context& c);
// Address, port, location and network listings, then every header.
void getAllAsString(http::Context& c, const service::Lookups& lookups);
// The report document as compact JSON.
void getJSON(http::Context& c, const service::Lookups& lookups);
// The client's host name (-reverse-dns) when its own address records confirm it;
// otherwise 404 "Not Found": an unconfirmed name is any name its address's owner
// chose, and /json shows it with "hostname_confirmed": false.
void getHostname(http::Context& c);
// Whether the request for "/" gets the page, which shows the host name: not from a
// command-line agent.
bool wantsPage(const http::Request& request);

// The name the page template of `templatePath` is installed and rendered under:
// "home" for the built-in page (no path), else the base name of the path. The path is
// fixed for the life of the process, so the routes take the name once.
std::string pageName(std::string_view templatePath);

}  // namespace korvel::router
