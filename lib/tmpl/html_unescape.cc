// Character references in attribute values, and script type names.
#include <algorithm>
#include <utility>

#include "lib/base/utf8.h"
#include "lib/tmpl/transition.h"

namespace tmpl {

namespace {

// Named references whose characters can change how the escaper reads a value: the
// ASCII punctuation of HTML 5's list (and nbsp). Others stay as they are, which only
// leaves letters and symbols undecoded. Sorted by name.
constexpr std::pair<std::string_view, std::string_view> named[] = {
    {"AMP", "&"},         {"DiacriticalGrave", "`"},
    {"GT", ">"},          {"Hat", "^"},
    {"LT", "<"},          {"NewLine", "\n"},
    {"QUOT", "\""},       {"Tab", "\t"},
    {"UnderBar", "_"},    {"VerticalLine", "|"},
    {"amp", "&"},         {"apos", "'"},
    {"ast", "*"},         {"bsol", "\\"},
    {"colon", ":"},       {"comma", ","},
    {"commat", "@"},      {"dollar", "$"},
    {"equals", "="},      {"excl", "!"},
    {"grave", "`"},       {"gt", ">"},
    {"lbrace", "{"},      {"lbrack", "["},
    {"lcub", "{"},        {"lowbar", "_"},
    {"lpar", "("},        {"lsqb", "["},
    {"lt", "<"},          {"midast", "*"},
    {"nbsp", "\xC2\xA0"}, {"num", "#"},
    {"percnt", "%"},      {"period", "."},
    {"plus", "+"},        {"quest", "?"},
    {"quot", "\""},       {"rbrace", "}"},
    {"rbrack", "]"},      {"rcub", "}"},
    {"rpar", ")"},        {"rsqb", "]"},
    {"semi", ";"},        {"sol", "/"},
    {"verbar", "|"},      {"vert", "|"},
};

// References that browsers also accept without the final ';'.
constexpr std::string_view legacy[] = {"AMP", "GT", "LT", "QUOT", "amp", "gt", "lt", "nbsp", "quot"};

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decodes the reference after '&' at s[0..]; returns the bytes consumed (0: none).
std::size_t numeric(std::string_view s, std::string& out) {
  std::size_t i = 1;  // past '#'
  bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
  if (hex) ++i;
  std::size_t start = i;
  std::uint32_t v = 0;
  while (i < s.size()) {
    char c = s[i];
    int d = c >= '0' && c <= '9'          ? c - '0'
            : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
    if (d < 0) break;
    // Past U+10FFFF the value is already bad: it stops growing, so a long run of
    // digits cannot overflow it back into range.
    if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    ++i;
  }
  if (i == start) return 0;
  if (i < s.size() && s[i] == ';') ++i;
  // As the HTML tokenizer's numeric character reference end state: NUL, a
  // surrogate or a value past U+10FFFF is read as U+FFFD.
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = base::replacement_char;
  base::append_utf8(out, v);
  return i;
}

std::size_t named_ref(std::string_view s, std::string& out) {
  std::size_t n = 0;
  while (n < s.size() && alnum(s[n])) ++n;
  std::string_view name = s.substr(0, n);
  if (n < s.size() && s[n] == ';') {
    auto it = std::lower_bound(std::begin(named), std::end(named), name,
                               [](const auto& e, std::string_view k) { return e.first < k; });
    if (it != std::end(named) && it->first == name) {
      out += it->second;
      return n + 1;
    }
  }
  // Without ';' the longest legacy name that prefixes the run counts.
  std::string_view best;
  for (std::string_view l : legacy)
    if (name.starts_with(l) && l.size() > best.size()) best = l;
  if (best.empty()) return 0;
  auto it = std::lower_bound(std::begin(named), std::end(named), best,
                             [](const auto& e, std::string_view k) { return e.first < k; });
  out += it->second;
  return best.size();
}

}  // namespace

std::string html_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto amp = s.find('&');
    out += s.substr(0, amp);
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
    std::size_t n = !s.empty() && s[0] == '#' ? numeric(s, out) : named_ref(s, out);
    if (n == 0) out += '&';
    s.remove_prefix(n);
  }
  return out;
}

bool is_js_type(std::string_view mime) noexcept {
  // Parameters ("; charset=utf-8") do not change the type.
  mime = mime.substr(0, mime.find(';'));
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t' || mime.front() == '\n' ||
                           mime.front() == '\r' || mime.front() == '\f'))
    mime.remove_prefix(1);
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t' || mime.back() == '\n' || mime.back() == '\r' ||
                           mime.back() == '\f'))
    mime.remove_suffix(1);
  std::string m(mime);
  for (char& c : m)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (m.empty()) return true;  // browsers run a script whose type is empty
  // JSON types count as script: JSON is JS syntax, and a value printed into a
  // JSON data block needs the same escaping to keep "</script" out of it.
  static constexpr std::string_view js_types[] = {
      "application/ecmascript",
      "application/javascript",
      "application/json",
      "application/ld+json",
      "application/x-ecmascript",
      "application/x-javascript",
      "module",
      "text/ecmascript",
      "text/javascript",
      "text/javascript1.0",
      "text/javascript1.1",
      "text/javascript1.2",
      "text/javascript1.3",
      "text/javascript1.4",
      "text/javascript1.5",
      "text/jscript",
      "text/livescript",
      "text/x-ecmascript",
      "text/x-javascript",
  };
  return std::find(std::begin(js_types), std::end(js_types), m) != std::end(js_types);
}

}  // namespace tmpl
