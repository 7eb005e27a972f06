#include "internal/httputils/json_log_line.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>

#include "internal/httputils/log_anonymize.h"
#include "internal/httputils/log_formatter.h"
#include "internal/httputils/second_stamp.h"
#include "lib/base/control_bytes.h"
#include "lib/json/encode.h"

namespace korvel::httputils {
namespace {

// 2024-03-04T09:05:07+01:00 in local time, cached per thread and second as the text
// line's stamp is.
struct Rfc3339Tag {};

std::string_view rfc3339(std::chrono::system_clock::time_point t) {
  return secondStamp<Rfc3339Tag, 40>(t, [](char* text, std::size_t size, const std::tm& tm) {
    const long offset = tm.tm_gmtoff / 60;
    const long magnitude = offset < 0 ? -offset : offset;
    return std::snprintf(text, size, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', magnitude / 60,
                         magnitude % 60);
  });
}

char* put(char* p, std::string_view text) {
  if (!text.empty()) std::memcpy(p, text.data(), text.size());  // an empty view may have no data
  return p + text.size();
}

char* putInt(char* p, std::int64_t value) { return std::to_chars(p, p + 20, value).ptr; }

// Nanoseconds as seconds with nine decimals: 183221 -> 0.000183221.
char* putSeconds(char* p, std::int64_t ns) {
  if (ns < 0) {
    *p++ = '-';
    ns = -ns;
  }
  p = putInt(p, ns / 1'000'000'000);
  *p++ = '.';
  for (std::int64_t rest = ns % 1'000'000'000, i = 8; i >= 0; --i, rest /= 10)
    p[i] = static_cast<char>('0' + rest % 10);
  return p + 9;
}

// True when one of the eight bytes of `w` may need more than a copy in a JSON string:
// a control byte, '"', '\\', '<', '>', '&', or a byte of 0x80 and above (UTF-8 to check).
constexpr bool needsCare(std::uint64_t w) {
  using base::every_byte, base::has_zero_byte;
  return base::has_byte_below(w, 0x20) || (w & (every_byte * 0x80)) != 0 || has_zero_byte(w ^ (every_byte * '"')) ||
         has_zero_byte(w ^ (every_byte * '\\')) || has_zero_byte(w ^ (every_byte * '<')) ||
         has_zero_byte(w ^ (every_byte * '>')) || has_zero_byte(w ^ (every_byte * '&'));
}

constexpr bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// json::append_string's text takes at most this many bytes for each byte ("\u00hh").
constexpr std::size_t escapeGrowth = 6;

// A field's name, then `text` as a JSON string, as json::append_string writes it: clean
// text is copied, eight bytes at a time; text with a byte to escape or UTF-8 to check
// goes through the escaper. At most name.size() + escapeGrowth * text.size() + 2 bytes.
char* putField(char* p, std::string_view name, std::string_view text) {
  p = put(p, name);
  std::size_t clean = 0;
  for (std::uint64_t w; text.size() - clean >= 8; clean += 8) {
    std::memcpy(&w, text.data() + clean, sizeof w);
    if (needsCare(w)) break;
  }
  while (clean < text.size() && plainByte(static_cast<unsigned char>(text[clean]))) ++clean;
  if (clean == text.size()) {
    *p++ = '"';
    p = put(p, text);
    *p++ = '"';
    return p;
  }
  std::string escaped;
  json::append_string(escaped, text);
  return put(p, escaped);
}

// The fields of one line, and the room that writing them can take at most.
struct JSONFields {
  std::string_view time, client, method, uri, protocol, referer, agent, forwardedFor, error;
  int status;
  std::int64_t bodySize, latency;

  std::size_t bound() const {
    const std::size_t text = client.size() + method.size() + uri.size() + protocol.size() + referer.size() +
                             agent.size() + forwardedFor.size() + error.size();
    return text * escapeGrowth + time.size() + 3 * 32 + 256;  // the names, quotes and numbers
  }
  // Writes the line from `p`, at most bound() bytes, and returns its end.
  char* write(char* p) const {
    p = put(p, "{\"time\":\"");
    p = put(p, time);
    *p++ = '"';
    p = putField(p, ",\"client\":", client);
    p = putField(p, ",\"method\":", method);
    p = putField(p, ",\"uri\":", uri);
    p = putField(p, ",\"protocol\":", protocol);
    p = putInt(put(p, ",\"status\":"), status);
    p = putInt(put(p, ",\"body_bytes\":"), bodySize);
    p = putSeconds(put(p, ",\"duration_seconds\":"), latency);
    p = putField(p, ",\"referer\":", referer);
    p = putField(p, ",\"user_agent\":", agent);
    p = putField(p, ",\"x_forwarded_for\":", forwardedFor);
    p = putField(p, ",\"error\":", error);
    return put(p, "}\n");
  }
};

}  // namespace

std::string jsonLine(const http::LogParams& p, bool anonymize) {
  static const http::HeaderMap noHeaders;
  const http::HeaderMap& headers = p.request ? p.request->headers : noHeaders;
  const std::vector<std::string>* forwarded = headers.find("X-Forwarded-For");
  std::string joined;
  std::string_view forwardedFor;
  if (forwarded && forwarded->size() == 1)
    forwardedFor = forwarded->front();
  else if (forwarded)
    forwardedFor = joined = normalizeLog(*forwarded);
  std::string client;
  if (anonymize) {
    client = anonymizeAddress(p.client_ip);
    if (forwarded) forwardedFor = joined = anonymizeAddressList(forwardedFor);
  }
  const JSONFields fields{rfc3339(p.time_stamp),
                          anonymize ? std::string_view(client) : std::string_view(p.client_ip),
                          p.method,
                          p.path,
                          p.request ? std::string_view(p.request->proto) : std::string_view(),
                          headers.first("Referer"),
                          headers.first("User-Agent"),
                          forwardedFor,
                          p.error_message,
                          p.status,
                          p.body_size,
                          p.latency_ns};
  // Written in one pass with no check of room, as the text line is.
  const std::size_t bound = fields.bound();
  char near[2048];
  if (bound <= sizeof near) return std::string(near, fields.write(near));
  std::string line(bound, '\0');
  line.resize(static_cast<std::size_t>(fields.write(line.data()) - line.data()));
  return line;
}

std::string GetJSONLogFormatter(const http::LogParams& params) { return jsonLine(params, false); }

}  // namespace korvel::httputils
