// Handlers of "/", "/client-port", "/all" and "/json".
#pragma once

#include <string>

#include "lib/http/engine.h"

namespace korvel::router {

// Command-line agents get the bare client address, browsers the page.
void getRoot(http::Context& c);
// The client port and a line feed.
void getClientPortAsString(http::Context& c);
// Address, port, location and network listings, then every header.
void getAllAsString(http::Context& c);
// The report document as compact JSON.
void getJSON(http::Context& c);

// The name the page template is installed and rendered under: "home" for the
// built-in page, else the base name of the template path.
std::string pageName();

}  // namespace korvel::router
