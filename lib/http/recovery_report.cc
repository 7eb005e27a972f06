#include "lib/http/recovery_report.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "lib/log/log.h"

namespace http {
namespace {

constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view reset = "\x1b[0m";

// Two newlines, red, then "YYYY/MM/DD HH:MM:SS ".
std::string lead_in(std::time_t now) {
  std::string out = "\n\n";
  out += red;
  out += logging::local_date_time(now);
  out += ' ';
  return out;
}

bool masked(std::string_view line) {
  const std::string_view name = line.substr(0, line.find(':'));
  return name == "Authorization" || name == "Proxy-Authorization" || name == "Cookie";
}

void add_line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += masked(name) ? std::string_view("*") : value;
  out += "\r\n";
}

}  // namespace

std::string request_dump(const Request& request) {
  std::string out = request.method + " " + request.target + " " + request.proto + "\r\n";
  if (!request.host.empty()) add_line(out, "Host", request.host);
  for (const auto& [name, values] : request.headers) {
    if (name == "Host") continue;  // a Host field is never among the headers; keep one Host line regardless
    for (const auto& value : values) add_line(out, name, value);
  }
  out += "\r\n";
  return out;
}

bool is_broken_connection_text(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("broken pipe") != std::string::npos || lower.find("connection reset by peer") != std::string::npos;
}

std::string broken_connection_report(std::time_t now, std::string_view failure, std::string_view dump) {
  std::string out = lead_in(now);
  out.append(failure).append("\n").append(dump).append(reset).append("\n");
  return out;
}

std::string panic_report(Mode mode, std::time_t now, std::string_view failure, std::string_view dump,
                         std::string_view stack) {
  std::string stamp = logging::local_date_time(now);
  stamp.insert(10, " -");  // "YYYY/MM/DD - HH:MM:SS"
  std::string out = lead_in(now);
  out.append("[Recovery] ").append(stamp).append(" panic recovered:\n");
  if (mode == Mode::debug) out.append(dump).append("\n");
  out.append(failure).append("\n").append(stack).append(reset).append("\n");
  return out;
}

std::string left_out_report(std::time_t now, std::uint64_t left_out, std::size_t per_second) {
  std::string out = logging::local_date_time(now);
  out.append(" [Recovery] ").append(std::to_string(left_out)).append(left_out == 1 ? " report" : " reports");
  out.append(" left out (at most ").append(std::to_string(per_second)).append(" a second are written)\n");
  return out;
}

}  // namespace http
