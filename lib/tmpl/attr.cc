#include "lib/tmpl/attr.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tmpl {

namespace {

using C = ContentType;

// Attributes whose content is known (the HTML 5 attribute list); sorted by name.
// `unsafe` marks those whose value can change how the page or a request is read
// (charset, http-equiv, type, rel, form targets...): a value printed there is
// escaped as plain text, and a value may not name such an attribute.
constexpr std::pair<std::string_view, ContentType> attr_types[] = {
    {"accept", C::plain},       {"accept-charset", C::unsafe},
    {"action", C::url},         {"alt", C::plain},
    {"archive", C::url},        {"async", C::unsafe},
    {"autocomplete", C::plain}, {"autofocus", C::plain},
    {"autoplay", C::plain},     {"background", C::url},
    {"border", C::plain},       {"challenge", C::unsafe},
    {"charset", C::unsafe},     {"checked", C::plain},
    {"cite", C::url},           {"class", C::plain},
    {"classid", C::url},        {"codebase", C::url},
    {"cols", C::plain},         {"colspan", C::plain},
    {"content", C::unsafe},     {"contenteditable", C::plain},
    {"contextmenu", C::plain},  {"controls", C::plain},
    {"coords", C::plain},       {"crossorigin", C::unsafe},
    {"data", C::url},           {"datetime", C::plain},
    {"default", C::plain},      {"defer", C::unsafe},
    {"dir", C::plain},          {"dirname", C::plain},
    {"disabled", C::plain},     {"draggable", C::plain},
    {"dropzone", C::plain},     {"enctype", C::unsafe},
    {"for", C::plain},          {"form", C::unsafe},
    {"formaction", C::url},     {"formenctype", C::unsafe},
    {"formmethod", C::unsafe},  {"formnovalidate", C::unsafe},
    {"formtarget", C::plain},   {"headers", C::plain},
    {"height", C::plain},       {"hidden", C::plain},
    {"high", C::plain},         {"href", C::url},
    {"hreflang", C::plain},     {"http-equiv", C::unsafe},
    {"icon", C::url},           {"id", C::plain},
    {"ismap", C::plain},        {"keytype", C::unsafe},
    {"kind", C::plain},         {"label", C::plain},
    {"lang", C::plain},         {"language", C::unsafe},
    {"list", C::plain},         {"longdesc", C::url},
    {"loop", C::plain},         {"low", C::plain},
    {"manifest", C::url},       {"max", C::plain},
    {"maxlength", C::plain},    {"media", C::plain},
    {"mediagroup", C::plain},   {"method", C::unsafe},
    {"min", C::plain},          {"multiple", C::plain},
    {"name", C::plain},         {"novalidate", C::unsafe},
    {"open", C::plain},         {"optimum", C::plain},
    {"pattern", C::unsafe},     {"placeholder", C::plain},
    {"poster", C::url},         {"preload", C::plain},
    {"profile", C::url},        {"pubdate", C::plain},
    {"radiogroup", C::plain},   {"readonly", C::plain},
    {"rel", C::unsafe},         {"required", C::plain},
    {"reversed", C::plain},     {"rows", C::plain},
    {"rowspan", C::plain},      {"sandbox", C::unsafe},
    {"scope", C::plain},        {"scoped", C::plain},
    {"seamless", C::plain},     {"selected", C::plain},
    {"shape", C::plain},        {"size", C::plain},
    {"sizes", C::plain},        {"span", C::plain},
    {"spellcheck", C::plain},   {"src", C::url},
    {"srcdoc", C::html},        {"srclang", C::plain},
    {"srcset", C::srcset},      {"start", C::plain},
    {"step", C::plain},         {"style", C::css},
    {"tabindex", C::plain},     {"target", C::plain},
    {"title", C::plain},        {"type", C::unsafe},
    {"usemap", C::url},         {"value", C::unsafe},
    {"width", C::plain},        {"wrap", C::plain},
    {"xmlns", C::url},
};

static_assert(std::is_sorted(std::begin(attr_types), std::end(attr_types),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

}  // namespace

ContentType attr_type(std::string_view name) noexcept {
  // Custom data attributes and namespaced names are judged by what follows the
  // prefix, so "data-href" and "xlink:href" are URLs like "href"; any xmlns:
  // attribute names a namespace URL.
  if (name.starts_with("data-")) {
    name.remove_prefix(5);
  } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
    if (name.substr(0, colon) == "xmlns") return C::url;
    name.remove_prefix(colon + 1);
  }
  auto it = std::lower_bound(std::begin(attr_types), std::end(attr_types), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  if (it != std::end(attr_types) && it->first == name) return it->second;
  // Unknown names: every "on..." attribute is an event handler, run as JS by
  // browsers that know it; a name that speaks of a source or an address is taken
  // as a URL, the cautious guess for attributes of newer or custom elements.
  if (name.starts_with("on")) return C::js;
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos)
    return C::url;
  return C::plain;
}

}  // namespace tmpl
