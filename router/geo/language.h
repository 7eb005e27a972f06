// Language: the language a request's place names are given in (-localised-names).
#pragma once

#include <span>
#include <string_view>

#include "lib/http/context.h"
#include "lib/mmdb/names.h"
#include "service/geo.h"

namespace korvel::router {

struct Language {
  std::string_view tag = "en";  // one of the offered tags, as the database spells it, or "en"
  bool askedHeader = false;     // the choice read Accept-Language (no usable ?lang=)
};

// The language for a request: the query's "lang" when it names an offered language,
// else the most preferred offered language of Accept-Language (q-values; a tag that
// is not offered falls back to its shorter forms, de-DE to de; "*", q=0 and unknown
// tags are ignored), else English. Tags compare without regard to case. The view
// points into `offered` or is "en".
Language chooseLanguage(const http::Request& request, std::span<const std::string_view> offered);

// The language of this request under `lookups`: English when -localised-names is
// off, else chooseLanguage over the city database's languages. Under the flag it
// also marks the answer: Content-Language, and Vary: Accept-Language when the header
// was read. Call before the reply is sent.
std::string_view answerLanguage(http::Context& c, const service::Lookups& lookups);

// The name in `language`, or the English one where the map has none in it.
inline std::string_view localName(const mmdb::Names& names, std::string_view language) {
  std::string_view name = names.get(language);
  if (name.empty() && language != "en") name = names.get("en");
  return name;
}

}  // namespace korvel::router
