#include "router/generic/command_line_agent.h"

#include <array>

namespace korvel::router {
namespace {

constexpr std::array<std::string_view, 9> agentNames{
    "curl",         "wget",          "libwww-perl", "python", "ansible-httpget", "HTTPie", "WindowsPowerShell",
    "http_request", "Go-http-client"};

}  // namespace

// Every request to "/" asks this, and a browser's agent holds none of the names: nine
// searches of its bytes (each a vectorised scan for the name's first byte) cost about
// a third of what the compiled pattern's automaton took to read it.
bool isCommandLineAgent(std::string_view agent) noexcept {
  if (agent.empty()) return true;
  for (std::string_view name : agentNames)
    if (agent.find(name) != std::string_view::npos) return true;
  return false;
}

}  // namespace korvel::router
