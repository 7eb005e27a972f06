#include "router/geo/language.h"

#include <charconv>
#include <string>

#include "lib/http/percent_decode.h"

namespace korvel::router {
namespace {

bool sameTag(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The offered tag `tag` stands for, trying its shorter forms (RFC 4647, 3.4 Lookup):
// zh-Hant-TW, zh-Hant, zh. Empty when none is offered.
std::string_view offeredFor(std::string_view tag, std::span<const std::string_view> offered) {
  while (!tag.empty()) {
    for (std::string_view o : offered)
      if (sameTag(o, tag)) return o;
    const std::size_t dash = tag.rfind('-');
    if (dash == std::string_view::npos) break;
    tag = tag.substr(0, dash);
  }
  return {};
}

// The weight of a q parameter (RFC 9110, 12.4.2): 0 to 1 with at most three
// decimals; -1 for a value that is not one.
int weight(std::string_view q) {
  if (q.empty() || q.size() > 5 || (q[0] != '0' && q[0] != '1')) return -1;
  int thousandths = (q[0] - '0') * 1000;
  if (q.size() > 1) {
    if (q[1] != '.') return -1;
    int scale = 100;
    for (char ch : q.substr(2)) {
      if (ch < '0' || ch > '9') return -1;
      thousandths += (ch - '0') * scale;
      scale /= 10;
    }
  }
  return thousandths <= 1000 ? thousandths : -1;
}

// The most preferred offered language of an Accept-Language value; the earlier of
// equal weights.
std::string_view fromAcceptLanguage(const std::vector<std::string>& values, std::span<const std::string_view> offered) {
  std::string_view best;
  int bestWeight = 0;
  for (const std::string& value : values) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const std::size_t semicolon = item.find(';');
      const std::string_view tag = trim(item.substr(0, semicolon));
      int w = 1000;
      if (semicolon != std::string_view::npos) {
        std::string_view param = trim(item.substr(semicolon + 1));
        w = param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=' ? weight(trim(param.substr(2)))
                                                                                        : -1;
      }
      if (w <= bestWeight || tag == "*") continue;
      if (const std::string_view o = offeredFor(tag, offered); !o.empty()) {
        // Nothing after a tag of full weight can win: equal weights keep the first.
        if (w == 1000) return o;
        best = o, bestWeight = w;
      }
    }
  }
  return best;
}

// The decoded value of the query parameter `name`, or empty.
std::string queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
      std::string value;
      if (!http::percent_decode(pair.substr(name.size() + 1), value)) return {};
      return value;
    }
  }
  return {};
}

}  // namespace

Language chooseLanguage(const http::Request& request, std::span<const std::string_view> offered) {
  if (!request.raw_query.empty())
    if (const std::string_view o = offeredFor(queryValue(request.raw_query, "lang"), offered); !o.empty())
      return {o, false};
  Language chosen{"en", true};
  if (const auto* values = request.headers.find("Accept-Language"))
    if (const std::string_view o = fromAcceptLanguage(*values, offered); !o.empty()) chosen.tag = o;
  return chosen;
}

std::string_view answerLanguage(http::Context& c, const service::Lookups& lookups) {
  if (!lookups.localisedNames) return "en";
  const mmdb::Reader* city = lookups.databases.cityDB.get();
  const Language chosen =
      city ? chooseLanguage(c.request(), city->metadata().languages) : chooseLanguage(c.request(), {});
  c.header("Content-Language", std::string(chosen.tag));
  if (chosen.askedHeader) {
    const std::string* vary = c.response_header("Vary");
    c.header("Vary", vary ? *vary + ", Accept-Language" : std::string("Accept-Language"));
  }
  return chosen.tag;
}

}  // namespace korvel::router
