#include "internal/httputils/log_formatter.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "lib/base/control_bytes.h"

namespace korvel::httputils {
namespace {

constexpr char upperHex[] = "0123456789ABCDEF";
constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// dd/Mon/yyyy:HH:MM:SS +hhmm in local time. Lines of one second share the text, and
// localtime_r (which takes the time-zone lock) runs once per thread and second.
std::string_view localTimeStamp(std::chrono::system_clock::time_point t) {
  struct Cache {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    char text[48] = {};
    size_t size = 0;
  };
  thread_local Cache cache;
  const std::int64_t second = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (second != cache.second) {
    const std::time_t tt = static_cast<std::time_t>(second);
    std::tm tm{};
    localtime_r(&tt, &tm);
    const long offset_minutes = tm.tm_gmtoff / 60;
    const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    const int n = std::snprintf(cache.text, sizeof cache.text, "%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld", tm.tm_mday,
                                monthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    cache.size = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof cache.text - 1);
    cache.second = second;
  }
  return {cache.text, cache.size};
}

// Request bytes go out as they are but for the bytes that would let a client forge
// a field or a line of its own: control bytes (a raw newline would end the line), and
// the double quote and backslash that end a quoted field or start an escape. In the
// unquoted fields a blank would end the field, so it is escaped there too. Every such
// byte is written as \xHH, so a line can always be read back field by field.
enum class Field { quoted, bare };

// True when one of the eight bytes of `w` needs an escape in a field of kind `kind`:
// below 0x20 (0x21 for a bare field), 0x7F, a double quote or a backslash.
constexpr bool needsEscape(std::uint64_t w, Field kind) {
  using base::every_byte, base::has_zero_byte;
  return base::has_byte_below(w, kind == Field::bare ? 0x21 : 0x20) || has_zero_byte(w ^ (every_byte * 0x7F)) ||
         has_zero_byte(w ^ (every_byte * '"')) || has_zero_byte(w ^ (every_byte * '\\'));
}

constexpr bool needsEscape(unsigned char c, Field kind) {
  return c < 0x20 || c == 0x7F || c == '"' || c == '\\' || (kind == Field::bare && c == ' ');
}

void appendRequestField(std::string& out, std::string_view field, Field kind = Field::quoted) {
  const char* run = field.data();
  const char* const end = field.data() + field.size();
  const char* p = run;
  for (std::uint64_t w; end - p >= 8; p += 8) {  // clean bytes eight at a time
    std::memcpy(&w, p, sizeof w);
    if (needsEscape(w, kind)) break;
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!needsEscape(c, kind)) continue;
    out.append(run, static_cast<size_t>(p - run));
    const char escape[] = {'\\', 'x', upperHex[c >> 4], upperHex[c & 0xF]};
    out.append(escape, sizeof escape);
    run = p + 1;
  }
  out.append(run, static_cast<size_t>(end - run));
}

void appendInt(std::string& out, std::int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace

std::string_view normalizeLog(std::string_view value) { return value.empty() ? "-" : value; }

std::string normalizeLog(const std::vector<std::string>& values) {
  if (values.empty()) return "-";
  std::string joined = values.front();
  for (size_t i = 1; i < values.size(); ++i) joined.append(", ").append(values[i]);
  return joined;
}

std::string GetLogFormatter(const http::LogParams& p) {
  static const http::HeaderMap noHeaders;
  const http::HeaderMap& headers = p.request ? p.request->headers : noHeaders;
  const std::string_view proto = p.request ? std::string_view(p.request->proto) : std::string_view();
  const std::vector<std::string>* forwarded = headers.find("X-Forwarded-For");
  const std::string forwardedFor = forwarded ? normalizeLog(*forwarded) : std::string("-");

  std::string line;
  line.reserve(160 + p.client_ip.size() + p.path.size() + p.error_message.size() + forwardedFor.size());
  appendRequestField(line, p.client_ip, Field::bare);
  line += " - [";
  line += localTimeStamp(p.time_stamp);
  line += "] \"";
  appendRequestField(line, p.method);
  line += ' ';
  appendRequestField(line, p.path);
  line += ' ';
  appendRequestField(line, proto);
  line += "\" ";
  appendInt(line, p.status);
  line += ' ';
  appendInt(line, p.body_size);
  line += ' ';
  appendInt(line, p.latency_ns);
  line += ' ';
  appendRequestField(line, normalizeLog(headers.first("Referer")), Field::bare);
  line += " \"";
  appendRequestField(line, normalizeLog(headers.first("User-Agent")));
  line += "\" \"";
  appendRequestField(line, forwardedFor);
  line += "\" \"";
  line += normalizeLog(p.error_message);
  line += "\"\n";
  return line;
}

}  // namespace korvel::httputils
