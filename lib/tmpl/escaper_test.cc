/*
 * Runs templates end to end: a template is parsed, executed in html mode with a value as dot, and
 * the result is compared byte for byte, so both the chosen escaper and the markup around it are
 * pinned. Most tests go through `render`, which folds errors into the returned text, so an
 * unexpected failure shows up as an unequal string. The test for templates that cannot be escaped
 * calls parse and execute itself, because it also checks the error code and that the output buffer
 * was left alone. Tables of cases cover the contexts one by one; the last test covers calls and
 * recursion.
 */
#include "lib/tmpl/escaper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "lib/tmpl/template.h"

namespace tmpl {
namespace {

// Executes `text` (html mode) with `value` as dot; errors come back as "ERROR: ...".
std::string render(std::string_view text, const Value& value) {
  // A parse error comes back with nothing in front of it, while an execution error below follows
  // whatever was already written, so a mismatch also shows how far the output got.
  auto t = Template::parse("t", text);
  if (!t) return "ERROR: " + t.error().message;
  std::string out;
  auto r = t->execute("t", value, out);
  if (!r) return out + "ERROR: " + r.error().message;
  return out;
}

// The value is a string_view so that a caller can give its length: a bare literal would end at its
// first NUL byte, and NUL is one of the bytes tested.
std::string render_text(std::string_view text, std::string_view value) { return render(text, Value::text(value)); }

// `want` is the complete output, or the exact error message in the test of failing templates.
struct Case {
  const char* text;
  const char* value;
  const char* want;
};

TEST(Escaper, TextBetweenTagsReplacesExactlyTheTableCharacters) {
  // Slash and comma pass while plus becomes &#43;. Text is not checked as UTF-8 here: the stray
  // bytes FF FE and the separator U+2028 come out unchanged, unlike in the script cases further
  // down.
  const Case cases[] = {
      {"<td>{{.}}</td>", "text/html,application/xhtml+xml", "<td>text/html,application/xhtml&#43;xml</td>"},
      {"<td>{{.}}</td>", "<script>alert(1)</script>", "<td>&lt;script&gt;alert(1)&lt;/script&gt;</td>"},
      {"{{.}}", "\"&'+<>", "&#34;&amp;&#39;&#43;&lt;&gt;"},
      {"{{.}}", "caf\xC3\xA9 \xE2\x80\xA8 \xFF\xFE ok", "caf\xC3\xA9 \xE2\x80\xA8 \xFF\xFE ok"},
      {"<p>{{.}} = {{.}}</p>", "1/2", "<p>1/2 = 1/2</p>"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trailing
  // message names the row.
  for (const Case& c : cases) EXPECT_EQ(render_text(c.text, c.value), c.want) << c.text << " with " << c.value;
  // This case stands outside the table because Case holds C strings, which would end at the NUL.
  // The expected literal is split because "b" right after \xBD would be read as another hex digit.
  EXPECT_EQ(render_text("{{.}}", std::string_view("a\0b", 3)),
            "a\xEF\xBF\xBD"
            "b");
}

// Plain bytes are skipped eight at a time, and a value is first read whole for any
// byte to replace: each character that text and unquoted attributes replace, at each
// place of values shorter than a word, of one or two words, of several and around them.
TEST(Escaper, ReplacementsAreFoundWhereverTheyStand) {
  // Space and '=' are replaced only without quotes, where they could end or confuse the value. 'x'
  // is the control that must survive in both places, and NUL becomes the raw character U+FFFD in
  // text but a character reference in the unquoted value.
  const struct {
    char c;
    const char* text;     // between tags
    const char* nospace;  // in an unquoted attribute value
  } kinds[] = {
      {'<', "&lt;", "&lt;"},    {'&', "&amp;", "&amp;"},
      {'"', "&#34;", "&#34;"},  {'+', "&#43;", "&#43;"},
      {' ', " ", "&#32;"},      {'=', "=", "&#61;"},
      {'x', "x", "x"},          {'>', "&gt;", "&gt;"},
      {'\'', "&#39;", "&#39;"}, {'\0', "\xEF\xBF\xBD", "&#xfffd;"},
  };
  for (const auto& k : kinds) {
    // The sizes lie on and beside multiples of eight, so the character falls both in whole words
    // and in the tail. At size 17, position 16 is the single byte after two words; at size 70, six
    // bytes follow eight words.
    for (std::size_t size : {1, 7, 8, 9, 15, 16, 17, 19, 31, 32, 33, 47, 48, 70}) {
      for (std::size_t at = 0; at < size; ++at) {
        std::string value(size, 'v');
        value[at] = k.c;
        // The last term is the rest of `value` from `at + 1`. For the last position that equals
        // the size, which is allowed and gives an empty string.
        auto expect = [&](const char* replacement) {
          return std::string(value, 0, at) + replacement + std::string(value, at + 1);
        };
        EXPECT_EQ(render_text("<p>{{.}}</p>", value), "<p>" + expect(k.text) + "</p>")
            << k.c << " at " << at << " of " << size;
        EXPECT_EQ(render_text("<a title={{.}}>", value), "<a title=" + expect(k.nospace) + ">")
            << k.c << " at " << at << " of " << size;
      }
    }
  }
}

TEST(Escaper, PrintsValuesBeforeEscaping) {
  EXPECT_EQ(render("{{.}}", Value(40.4165)), "40.4165");
  // A byte-sized integer must print as the digit 6, not as the character whose code is 6.
  EXPECT_EQ(render("{{.}}", Value(static_cast<std::uint8_t>(6))), "6");
  EXPECT_EQ(render("[{{.}}]", Value()), "[]");  // nil prints as nothing in HTML
  EXPECT_EQ(render("{{.}}", Value(true)), "true");
}

TEST(Escaper, EachContextEscapesHostileValues) {
  // The two URL rows show why the part matters. As a whole URL the value keeps '&' as a separator,
  // which HTML then writes as &amp;, and keeps %41 as it is; after "?q=" the '&' is data and
  // becomes %26, and '/' becomes %2f.
  const Case cases[] = {
      // Attribute values, quoted and not, and attribute names.
      {"<a title=\"{{.}}\">", "\"' onmouseover=x", "<a title=\"&#34;&#39; onmouseover=x\">"},
      {"<a title='{{.}}'>", "'><script>alert(1)</script>",
       "<a title='&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;'>"},
      {"<a title={{.}}>", "a b=c", "<a title=a&#32;b&#61;c>"},
      {"<p {{.}}=\"1\">", "onclick", "<p ZgotmplZ=\"1\">"},
      {"<p {{.}}=\"1\">", "Class", "<p class=\"1\">"},
      // URLs: unsafe schemes are replaced, the rest percent-normalised or -encoded.
      {"<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", " JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "http://x.example/a b?c=<d>&e=%41",
       "<a href=\"http://x.example/a%20b?c=%3cd%3e&amp;e=%41\">"},
      {"<a href=\"/s?q={{.}}\">", "a&b=c d/\xC3\xA9", "<a href=\"/s?q=a%26b%3dc%20d%2f%c3%a9\">"},
      {"<img srcset=\"{{.}}\">", "/a.png 2x, javascript:x 1x", "<img srcset=\"/a.png 2x,#ZgotmplZ\">"},
      // Script: values become JS literals; strings and regexps escape what could end them.
      {"<script>var x = {{.}};</script>", "</script><script>alert(1)</script>",
       "<script>var x = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";</script>"},
      {"<script>var s = \"{{.}}\";</script>", "\"</script>\xE2\x80\xA8'\\",
       "<script>var s = \"\\u0022\\u003c\\/script\\u003e\\u2028\\u0027\\\\\";</script>"},
      {"<script>var s = \"{{.}}\";</script>", "bad\xFFutf8", "<script>var s = \"bad\xFFutf8\";</script>"},
      {"<script>var x = {{.}};</script>", "bad\xFFutf8\xE2\x80\xA8",
       "<script>var x = \"bad\\ufffdutf8\\u2028\";</script>"},
      {"<script>var r = /{{.}}/;</script>", "a.b*(c)", "<script>var r = /a\\.b\\*\\(c\\)/;</script>"},
      {"<script>var r = /{{.}}/;</script>", "", "<script>var r = /(?:)/;</script>"},
      {"<a onclick=\"f({{.}})\">", "\"x\" & 'y'", "<a onclick=\"f(&#34;\\&#34;x\\&#34; \\u0026 &#39;y&#39;&#34;)\">"},
      {"<script>var t = `a{{.}}b`;</script>", "${alert(1)}`\\",
       "<script>var t = `a\\u0024\\u007balert(1)\\u007d\\u0060\\\\b`;</script>"},
      {"<script>var t = `a${ {{.}} }b`;</script>", "x`", "<script>var t = `a${ \"x`\" }b`;</script>"},
      {"<script>var t = `${ {a: 1} }`; var x = {{.}};</script>", "</script>",
       "<script>var t = `${ {a: 1} }`; var x = \"\\u003c/script\\u003e\";</script>"},
      {"<script>function f(){return\xC2\xA0/{{.}}/}</script>", "a.b",
       "<script>function f(){return\xC2\xA0/a\\.b/}</script>"},
      {"<script><!-- {{.}}\nx()</script>", "\n</script>", "<script>\nx()</script>"},
      {"<script type=\"\">{{.}}</script>", "a", "<script type=\"\">\"a\"</script>"},
      {"<script type=\"text/plain\">{{.}}</script>", "<b>", "<script type=\"text/plain\">&lt;b&gt;</script>"},
      // Style: values must be plainly CSS; strings and URLs are escaped.
      {"<p style=\"color: {{.}}\">", "red", "<p style=\"color: red\">"},
      {"<p style=\"color: {{.}}\">", "expression(alert(1))", "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"color: {{.}}\">", "red</style>", "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"color: {{.}}\">", "a<b", "<p style=\"color: ZgotmplZ\">"},
      {"<style>p { font-family: \"{{.}}\" }</style>", "a\"b</style><script>",
       "<style>p { font-family: \"a\\22 b\\3c\\2fstyle\\3e\\3cscript\\3e \" }</style>"},
      {"<style>p { background: url({{.}}) }</style>", "javascript:alert(1)",
       "<style>p { background: url(#ZgotmplZ) }</style>"},
      // Element text that is not markup, and comments.
      {"<textarea>{{.}}</textarea>", "</textarea><script>alert(1)</script>",
       "<textarea>&lt;/textarea&gt;&lt;script&gt;alert(1)&lt;/script&gt;</textarea>"},
      {"<title>{{.}}</title>", "a & b", "<title>a &amp; b</title>"},
      {"a<!-- {{.}} -->b", "--><script>", "ab"},
      {"a < b {{.}}", "c", "a &lt; b c"},
      // An empty unquoted value would let the text after it join the attribute.
      {"<a title={{.}} href=x>", "", "<a title=ZgotmplZ href=x>"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_text(c.text, c.value), c.want) << c.text << " with " << c.value;
  // Between quotes the NUL turns into the raw bytes of U+FFFD, not into the reference &#xfffd;
  // that an unquoted value gets.
  EXPECT_EQ(render_text("<a title=\"{{.}}\">", std::string_view("a\0b", 3)),
            "<a title=\"a\xEF\xBF\xBD"
            "b\">");
}

TEST(Escaper, ScriptValuesAreJsonLiterals) {
  // Numbers, booleans and null are padded with spaces so that they cannot fuse with a neighbouring
  // token: `x` directly followed by 42 would otherwise read as the name x42. Strings and lists
  // bring their own delimiters and get no padding.
  const auto run = [](const Value& v) { return render("<script>var x = {{.}};</script>", v); };
  EXPECT_EQ(run(Value(42)), "<script>var x =  42 ;</script>");
  EXPECT_EQ(run(Value(-1.5)), "<script>var x =  -1.5 ;</script>");
  EXPECT_EQ(run(Value()), "<script>var x =  null ;</script>");
  EXPECT_EQ(run(Value(true)), "<script>var x =  true ;</script>");
  EXPECT_EQ(run(Value::list({Value::text("a"), Value::text("<b>")})),
            "<script>var x = [\"a\",\"\\u003cb\\u003e\"];</script>");
  // JSON has no form for NaN, so the script gets null, which keeps the statement valid, with the
  // cause in a JS comment before it.
  EXPECT_EQ(run(Value(std::nan(""))), "<script>var x =  /* json: unsupported value: NaN */null ;</script>");
  // A type decided by a value is unknown, so the script is treated as script.
  static constexpr std::string_view names[] = {"T", "X"};
  StructType type{"main.T", names};
  Value data = Value::structure(type, {Value::text("text/plain"), Value::text("</script>")});
  // Compare the literal type="text/plain" above, whose value is HTML-escaped. Here the type is
  // filled in during execution, after the escapers were chosen, so the value is still written as a
  // JS string.
  EXPECT_EQ(render("<script type=\"{{.T}}\">{{.X}}</script>", data),
            "<script type=\"text/plain\">\"\\u003c/script\\u003e\"</script>");
}

TEST(Escaper, UnescapableTemplatesFailBeforeWriting) {
  // Positions have three forms. An error at an action gives line and zero-based column: in "{{if
  // .}}" the dot has offset 5, hence 1:5. An error inside text gives only a line, the node's own
  // plus the newlines before the error, so "<p>\n<a '=x>" reports 1 + 1 = 2. A template that
  // merely ends in the wrong context gives neither.
  const Case cases[] = {
      {"ab<a href=\"{{if .}}/a{{else}}/b?{{end}}{{.}}\">", "",
       "html/template:t:1:41: {{.}} appears in an ambiguous context within a URL"},
      {"{{if .}}<a>{{else}}<b{{end}}", "",
       "html/template:t:1:5: {{if}} branches end in different contexts: {stateText delimNone urlPartNone jsCtxRegexp "
       "attrNone elementNone <nil>}, {stateTag delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<a href=\"{{.}}", "",
       "html/template:t: ends in a non-text context: {stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL "
       "elementNone <nil>}"},
      {"<a title={{. | html}}>", "", "html/template:t:1:11: predefined escaper \"html\" disallowed in template"},
      {"{{. | html | printf \"%s\"}}", "", "html/template:t:1:2: predefined escaper \"html\" disallowed in template"},
      {"{{template \"nope\"}}", "", "html/template:t:1:11: no such template \"nope\""},
      {"<p>\n<a '=x>", "", "html/template:t:2: \"'\" in attribute name: \" '=x>\""},
      {"<script>var x {{if .}}= 1{{else}}={{end}}/2/</script>", "",
       "html/template:t:1: '/' could start a division or regexp: \"/2/\""},
      {"x\n{{range .}}<a href=\"{{.}}{{end}}\">", "",
       "html/template:t:2:8: on range loop re-entry: {{range}} branches end in different contexts: {stateURL "
       "delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}, {stateAttrName delimNone urlPartNone "
       "jsCtxRegexp attrNone elementNone <nil>}"},
  };
  // In the range case the first pass ends inside the href value. Walking the body again from
  // there, its own quote closes that value, so the second pass ends at an attribute name and the
  // two ends cannot be joined.
  for (const Case& c : cases) {
    auto t = Template::parse("t", c.text);
    // Parsing has to succeed, since these errors belong to escaping; ASSERT stops here because `t`
    // is dereferenced next.
    ASSERT_TRUE(t) << c.text;
    // The buffer starts non-empty to show that a failed execute neither clears nor extends it. The
    // first case has the literal "ab" ahead of its faulty action, which would appear if writing
    // had begun.
    std::string out = "kept";
    auto r = t->execute("t", Value::text("x"), out);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.want) << c.text;
    EXPECT_EQ(r.error().code, make_error_code(Errc::escape)) << c.text;
    EXPECT_EQ(out, "kept") << c.text;
  }
}

TEST(Escaper, CalledTemplatesAreEscapedForTheirCallingContext) {
  const char* text =
      "{{define \"v\"}}{{.}}{{end}}<a href=\"/p?q={{template \"v\" .}}\" onclick=\"f({{template \"v\" .}})\">"
      "{{template \"v\" .}}</a>";
  // One body yields three results, since it is escaped as a separate copy for each calling
  // context: a query part gives %27 and %26, the onclick argument a JS literal inside HTML, and
  // plain text &#39; and &amp;.
  EXPECT_EQ(render_text(text, "a'b&c"),
            "<a href=\"/p?q=a%27b%26c\" onclick=\"f(&#34;a&#39;b\\u0026c&#34;)\">a&#39;b&amp;c</a>");
  // A recursive template whose output context is its input context.
  const char* rec =
      "{{define \"r\"}}{{if .}}<b title=\"{{index . 0}}\">{{template \"r\" slice . 1}}</b>{{end}}{{end}}{{template "
      "\"r\" .}}";
  // The body calls itself from text and ends in text, so the assumption made about the recursive
  // call holds. At run time the list shrinks from two items to one to none, and the empty list
  // fails the {{if}} and stops the recursion after two <b> elements.
  EXPECT_EQ(render(rec, Value::list({Value::text("\""), Value::text("<")})),
            "<b title=\"&#34;\"><b title=\"&lt;\"></b></b>");
}
}  // namespace
}  // namespace tmpl
