#include "internal/httputils/log_formatter.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "internal/httputils/json_log_line.h"
#include "internal/httputils/log_anonymize.h"
#include "internal/httputils/second_stamp.h"
#include "lib/base/control_bytes.h"

namespace korvel::httputils {
namespace {

constexpr char upperHex[] = "0123456789ABCDEF";
constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// dd/Mon/yyyy:HH:MM:SS +hhmm in local time. Lines of one second share the text, and
// localtime_r (which takes the time-zone lock) runs once per thread and second.
struct CommonLogTag {};

std::string_view localTimeStamp(std::chrono::system_clock::time_point t) {
  return secondStamp<CommonLogTag, 48>(t, [](char* text, std::size_t size, const std::tm& tm) {
    const long offset_minutes = tm.tm_gmtoff / 60;
    const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    return std::snprintf(text, size, "%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld", tm.tm_mday, monthNames[tm.tm_mon],
                         tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, offset_minutes < 0 ? '-' : '+',
                         magnitude / 60, magnitude % 60);
  });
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

// At most this many bytes come out for each byte of a request field (\xHH).
constexpr size_t escapeGrowth = 4;

char* put(char* p, std::string_view text) {
  if (!text.empty()) std::memcpy(p, text.data(), text.size());  // an empty view may have no data
  return p + text.size();
}

char* putRequestField(char* p, std::string_view field, Field kind = Field::quoted) {
  const char* run = field.data();
  const char* const end = field.data() + field.size();
  const char* at = run;
  for (std::uint64_t w; end - at >= 8; at += 8) {  // clean bytes eight at a time
    std::memcpy(&w, at, sizeof w);
    if (needsEscape(w, kind)) break;
  }
  for (; at != end; ++at) {
    const auto c = static_cast<unsigned char>(*at);
    if (!needsEscape(c, kind)) continue;
    p = put(p, {run, static_cast<size_t>(at - run)});
    *p++ = '\\';
    *p++ = 'x';
    *p++ = upperHex[c >> 4];
    *p++ = upperHex[c & 0xF];
    run = at + 1;
  }
  return put(p, {run, static_cast<size_t>(end - run)});
}

char* putInt(char* p, std::int64_t value) { return std::to_chars(p, p + 20, value).ptr; }

// The fields of one line, and the room that writing them can take at most.
struct LineFields {
  std::string_view clientIp, time, method, path, proto, referer, agent, forwardedFor, error;
  int status;
  std::int64_t bodySize, latency;

  size_t bound() const {
    const size_t escaped = clientIp.size() + method.size() + path.size() + proto.size() + referer.size() +
                           agent.size() + forwardedFor.size();
    return escaped * escapeGrowth + time.size() + error.size() + 3 * 20 + 32;
  }
  // Writes the line from `p`, at most bound() bytes, and returns its end.
  char* write(char* p) const {
    p = putRequestField(p, clientIp, Field::bare);
    p = put(p, " - [");
    p = put(p, time);
    p = put(p, "] \"");
    p = putRequestField(p, method);
    *p++ = ' ';
    p = putRequestField(p, path);
    *p++ = ' ';
    p = putRequestField(p, proto);
    p = put(p, "\" ");
    p = putInt(p, status);
    *p++ = ' ';
    p = putInt(p, bodySize);
    *p++ = ' ';
    p = putInt(p, latency);
    *p++ = ' ';
    p = putRequestField(p, referer, Field::bare);
    p = put(p, " \"");
    p = putRequestField(p, agent);
    p = put(p, "\" \"");
    p = putRequestField(p, forwardedFor);
    p = put(p, "\" \"");
    p = put(p, error);
    return put(p, "\"\n");
  }
};

}  // namespace

std::string_view normalizeLog(std::string_view value) { return value.empty() ? "-" : value; }

std::string normalizeLog(const std::vector<std::string>& values) {
  if (values.empty()) return "-";
  std::string joined = values.front();
  for (size_t i = 1; i < values.size(); ++i) joined.append(", ").append(values[i]);
  return joined;
}

namespace {

std::string textLine(const http::LogParams& p, bool anonymize) {
  static const http::HeaderMap noHeaders;
  const http::HeaderMap& headers = p.request ? p.request->headers : noHeaders;
  const std::vector<std::string>* forwarded = headers.find("X-Forwarded-For");
  // One value, the usual case, is used where it lies; several are joined first.
  std::string joined;
  std::string_view forwardedFor = "-";
  if (forwarded && forwarded->size() == 1)
    forwardedFor = forwarded->front();
  else if (forwarded)
    forwardedFor = joined = normalizeLog(*forwarded);
  std::string client;
  if (anonymize) {
    client = anonymizeAddress(p.client_ip);
    if (forwarded) forwardedFor = joined = anonymizeAddressList(forwardedFor);
  }
  const LineFields fields{anonymize ? std::string_view(client) : std::string_view(p.client_ip),
                          localTimeStamp(p.time_stamp),
                          p.method,
                          p.path,
                          p.request ? std::string_view(p.request->proto) : std::string_view(),
                          normalizeLog(headers.first("Referer")),
                          normalizeLog(headers.first("User-Agent")),
                          forwardedFor,
                          normalizeLog(p.error_message),
                          p.status,
                          p.body_size,
                          p.latency_ns};
  // Written in one pass with no check of room: on the stack for the usual line, into
  // a string of the greatest size the fields can take for a larger one.
  const size_t bound = fields.bound();
  char near[2048];
  if (bound <= sizeof near) return std::string(near, fields.write(near));
  std::string line(bound, '\0');
  line.resize(static_cast<size_t>(fields.write(line.data()) - line.data()));
  return line;
}

}  // namespace

std::string GetLogFormatter(const http::LogParams& p) { return textLine(p, false); }

http::LogFormatter MakeLogFormatter(LogFormat format, bool anonymize) {
  if (format == LogFormat::json)
    return anonymize ? http::LogFormatter([](const http::LogParams& p) { return jsonLine(p, true); })
                     : http::LogFormatter(&GetJSONLogFormatter);
  return anonymize ? http::LogFormatter([](const http::LogParams& p) { return textLine(p, true); })
                   : http::LogFormatter(&GetLogFormatter);
}

}  // namespace korvel::httputils
