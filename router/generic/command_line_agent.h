// Command-line agents: the User-Agent values that get the bare address from "/".
#pragma once

#include <string_view>

namespace korvel::router {

// Whether `agent` is empty or holds, case-sensitively, one of the names of the RE2
// pattern `curl|wget|libwww-perl|python|ansible-httpget|HTTPie|WindowsPowerShell|
// http_request|Go-http-client|^$`, with the same answer as that pattern's partial match.
bool isCommandLineAgent(std::string_view agent) noexcept;

}  // namespace korvel::router
