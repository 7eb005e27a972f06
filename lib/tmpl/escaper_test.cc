#include "lib/tmpl/escaper.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lib/tmpl/template.h"

namespace tmpl {
namespace {

// Executes `text` (html mode) with `value` as dot; errors come back as "ERROR: ...".
std::string render(std::string_view text, const Value& value) {
  auto t = Template::parse("t", text);
  if (!t) return "ERROR: " + t.error().message;
  std::string out;
  auto r = t->execute("t", value, out);
  if (!r) return out + "ERROR: " + r.error().message;
  return out;
}

std::string render_text(std::string_view text, std::string_view value) { return render(text, Value::text(value)); }

struct Case {
  const char* text;
  const char* value;
  const char* want;
};

TEST(Escaper, TextBetweenTagsReplacesExactlyTheTableCharacters) {
  const Case cases[] = {
      {"<td>{{.}}</td>", "text/html,application/xhtml+xml", "<td>text/html,application/xhtml&#43;xml</td>"},
      {"<td>{{.}}</td>", "<script>alert(1)</script>", "<td>&lt;script&gt;alert(1)&lt;/script&gt;</td>"},
      {"{{.}}", "\"&'+<>", "&#34;&amp;&#39;&#43;&lt;&gt;"},
      {"{{.}}", "caf\xC3\xA9 \xE2\x80\xA8 \xFF\xFE ok", "caf\xC3\xA9 \xE2\x80\xA8 \xFF\xFE ok"},
      {"<p>{{.}} = {{.}}</p>", "1/2", "<p>1/2 = 1/2</p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_text(c.text, c.value), c.want) << c.text << " with " << c.value;
  EXPECT_EQ(render_text("{{.}}", std::string_view("a\0b", 3)), "a\xEF\xBF\xBD" "b");
}

TEST(Escaper, PrintsValuesBeforeEscaping) {
  EXPECT_EQ(render("{{.}}", Value(40.4165)), "40.4165");
  EXPECT_EQ(render("{{.}}", Value(static_cast<std::uint8_t>(6))), "6");
  EXPECT_EQ(render("[{{.}}]", Value()), "[]");  // nil prints as nothing in HTML
  EXPECT_EQ(render("{{.}}", Value(true)), "true");
}

}  // namespace
}  // namespace tmpl
