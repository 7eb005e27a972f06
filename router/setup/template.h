// SetupTemplate: installing the page template in the engine, at start-up and on reload.
#pragma once

#include "internal/setting/setting.h"
#include "lib/http/engine.h"

namespace korvel::router {

// Installs the built-in page as "home" when `settings` give no template path; otherwise logs
// "Template %s has been loaded" and installs the file under its base name (in debug
// mode the file is read anew for every page). A file that cannot be read or parsed
// ends the process at start-up and keeps the previous template on reload: then the
// result is false.
bool SetupTemplate(http::Engine& engine, const setting::settings& settings);

}  // namespace korvel::router
