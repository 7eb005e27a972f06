#include "router/geo/language.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using korvel::router::chooseLanguage;

TEST(Language, QueryThenAcceptLanguageThenEnglish) {
  const std::vector<std::string_view> offered = {"de", "en", "es", "fr", "ja", "pt-BR", "ru", "zh-CN"};
  const struct {
    const char* query;
    std::vector<std::string> accept;  // one value per header line
    const char* want;
    bool askedHeader;
  } rows[] = {
      {"", {}, "en", true},
      {"lang=de", {"fr"}, "de", false},
      {"x=1&lang=pt-br", {}, "pt-BR", false},  // tags compare without case
      {"lang=de-AT", {}, "de", false},         // shorter forms of the tag
      {"lang=%64%65", {}, "de", false},        // percent-encoded
      {"lang=xx", {"fr"}, "fr", true},         // not offered: as if not given
      {"lang=", {"fr"}, "fr", true},
      {"language=de", {}, "en", true},
      {"", {"de-DE,de;q=0.9,en;q=0.8"}, "de", true},
      {"", {"da, en-GB;q=0.8, en;q=0.7"}, "en", true},  // da is not offered
      {"", {"fr;q=0.5, ja"}, "ja", true},               // by weight, not by order
      {"", {"fr;q=0.5, es;q=0.5"}, "fr", true},         // equal weights: the first
      {"", {"xx, fr, de", "ja;q=1.0"}, "fr", true},     // full weights too, over lines
      {"", {"*, ru;q=0.1"}, "ru", true},                // * is ignored
      {"", {"ja;q=0, es;q=0.001"}, "es", true},         // q=0: not acceptable
      {"", {"ja;q=2, es;q=0.3"}, "es", true},           // a bad weight drops its tag
      {"", {"ja;q=0.5555, ru;q=0.3"}, "ru", true},      // more than three decimals
      {"", {"zh", "zh-CN;q=0.2"}, "zh-CN", true},       // a tag does not stand for a longer one; two lines
      {"", {"ZH-cn"}, "zh-CN", true},
      {"", {" , ;q=1, de ; Q=0.4 "}, "de", true},
  };
  for (const auto& row : rows) {
    http::Request r;
    r.raw_query = row.query;
    for (const auto& v : row.accept) r.headers.add("Accept-Language", v);
    const auto chosen = chooseLanguage(r, offered);
    EXPECT_EQ(chosen.tag, row.want) << row.query << " " << (row.accept.empty() ? "" : row.accept[0]);
    EXPECT_EQ(chosen.askedHeader, row.askedHeader) << row.query;
  }
  http::Request r;
  r.raw_query = "lang=de";
  EXPECT_EQ(chooseLanguage(r, {}).tag, "en");  // a database that lists no languages
}

}  // namespace
