#include "lib/tmpl/template.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "lib/tmpl/test_data.h"

namespace tmpl {
namespace {

struct Case {
  const char* text;
  const char* want;
};

std::string run(std::string_view text, Template::Mode mode, const Value& data, base::Error* error = nullptr) {
  auto t = Template::parse("page", text, mode);
  if (!t) {
    if (error) *error = t.error();
    return "PARSE ERROR: " + t.error().message;
  }
  std::string out;
  auto r = t->execute("page", data, out);
  if (!r) {
    if (error) *error = r.error();
    return out + "EXEC ERROR: " + r.error().message;
  }
  return out;
}

TEST(Language, PrintsAndControlsAsTextTemplate) {
  TestData d;
  const Case cases[] = {
      {"{{.IP}}", "203.0.113.7"},
      {"{{.IPVersion}} {{.ASN}} {{.Int}}", "4 64496 -42"},
      {"{{.Latitude}} {{.Longitude}} {{.Zero}} {{.Tiny}} {{.Big}} {{.Six}} {{.Huge}}",
       "40.4165 -3.7 0 5e-05 1.234567e+06 123456 1e+21"},
      {"{{.Yes}} {{.No}}", "true false"},
      {"{{.Nil}}|{{.Headers.Nope}}|{{.Nil.Deeper}}", "<no value>|<no value>|<no value>"},
      {"{{.List}} {{.Headers}} {{.Sub}}", "[a b c] map[Accept:[text/html */*] X-Empty:[]] {in}"},
      {"{{.Sub.Inner}} {{with .Sub}}{{.Inner}}{{end}}", "in in"},
      {"a  \n{{- .IP -}}\t b", "a203.0.113.7b"},
      {"a {{- /* note */ -}} b|a{{/* x */}}b", "ab|ab"},
      {"{{if .No}}1{{else if .Yes}}2{{else}}3{{end}}", "2"},
      {"{{if .Empty}}x{{else}}e{{end}}{{if .EmptyList}}x{{else}}l{{end}}{{if .Zero}}x{{else}}z{{end}}", "elz"},
      {"{{with .Empty}}x{{else}}empty{{end}} {{with .Nil}}x{{else}}{{with .IP}}{{.}}{{end}}{{end}}",
       "empty 203.0.113.7"},
      {"{{range $i, $e := .List}}{{$i}}={{$e}};{{end}}", "0=a;1=b;2=c;"},
      {"{{range $k, $v := .Headers}}{{$k}}:{{range $v}}[{{.}}]{{end}};{{end}}", "Accept:[text/html][*/*];X-Empty:;"},
      {"{{range .EmptyList}}x{{else}}none{{end}}{{range .Nil}}x{{else}}nil{{end}}", "nonenil"},
      {"{{range .Nums}}{{if eq . 2}}{{continue}}{{end}}{{if eq . 3}}{{break}}{{end}}{{.}}{{end}}", "1"},
      {"{{range $x := .Nums}}{{end}}{{$x := 7}}{{$x = 8}}{{$x}} {{with .Sub}}{{$.IP}}{{end}}", "8 203.0.113.7"},
      {"{{define \"T\"}}<{{.}}>{{end}}{{template \"T\" .IP}}{{template \"T\"}}", "<203.0.113.7><<no value>>"},
      {"{{block \"B\" .List}}{{len .}}{{end}}", "3"},
      {"{{.List | len}} {{printf \"%s-%d\" .IP (len .List)}} {{(index .List 2) | printf \"%q\"}}",
       "3 203.0.113.7-3 \"c\""},
      {"{{\"a\\tb\"}} {{`raw\\n`}} {{1.5}} {{0x1F}} {{'a'}} {{true}} {{-7}} {{1e3}} {{0b101}} {{1_000}}",
       "a\tb raw\\n 1.5 31 97 true -7 1000 5 1000"},
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"x\"}} {{or 0 \"\"}} {{not .Empty}}", "0 2 x  true"},
      {"{{eq .IPVersion 4}} {{ne .IP \"x\"}} {{lt 1 2}} {{le 2 2}} {{gt .ASN 10}} {{ge 1.5 2.5}} {{eq \"a\" \"b\" "
       "\"a\"}}",
       "true true true true true false true"},
      {"{{eq .Int -42}} {{lt .Int .ASN}} {{eq .Nil .Nil}} {{eq .Nil 1}}", "true true true false"},
      {"{{index .List 1}} {{index .Headers \"Accept\" 0}} {{index .Headers \"None\"}} {{slice .IP 0 3}} {{slice .List "
       "1}}",
       "b text/html <no value> 203 [b c]"},
      {"{{len .IP}} {{len .Headers}} {{len .List}}", "11 2 3"},
      {"{{print 1 2 \"a\" \"b\" 3}}|{{println 1 \"a\"}}|{{print}}", "1 2ab3|1 a\n|"},
      {"{{html .Name}}", "&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&lt;/b&gt;"},
      {"{{js \"a'b\\\"<=\\n\"}} {{urlquery \"a b&c=d/\\u00e9\"}}",
       "a\\'b\\\"\\u003C\\u003D\\u000A a+b%26c%3Dd%2F%C3%A9"},
      {"{{printf \"%v|%s|%d|%q|%x|%X|%f|%e|%g|%t|%c|%%\" 1 \"s\" 42 \"q\" 255 255 1.5 1.5 1.5 true 65}}",
       "1|s|42|\"q\"|ff|FF|1.500000|1.500000e+00|1.5|true|A|%"},
      {"{{printf \"[%5d][%-5s][%05.1f][%.2s][%x][%+d][%o][%b][%8.3e]\" 42 \"ab\" 3.14159 \"hello\" \"hi\" 5 8 5 "
       "1234.5678}}",
       "[   42][ab   ][003.1][he][6869][+5][10][101][1.235e+03]"},
      {"{{printf \"%d %s\" \"x\"}}|{{printf \"%d\" 1 2}}|{{printf \"%v %v\" .Latitude .Tiny}}",
       "%!d(string=x) %!s(MISSING)|1%!(EXTRA int=2)|40.4165 5e-05"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.text, Template::Mode::text, d.root), c.want) << c.text;
}

// Each variable operand is planned at the slot its declaration takes among the
// variables; execution checks the declaration it finds there and looks the name up
// when it is another one, as where an `and` or `or` stopped before a declaration and
// every later variable sits one slot lower. The wants are Go's text/template and
// html/template, for both modes.
TEST(Language, VariablesAreFoundWhereThePlanMissesThem) {
  TestData d;
  const Case cases[] = {
      {"{{and false ($y := 2)}}{{$z := 3}}{{$w := 4}}{{$z}}{{$w}}", "false34"},
      {"{{$x := 1}}{{or true ($y := 2)}}{{$z := 3}}{{$x}}{{$z}}", "true13"},
      {"{{and false ($y := 2)}}{{$y}}",
       "falseEXEC ERROR: template: page:1:25: executing \"page\" at <$y>: undefined variable: $y"},
      {"{{with $v := .IP}}{{$v}}{{and false ($u := 1)}}{{$t := 2}}{{$t}}{{end}}{{$w := 3}}{{$w}}",
       "203.0.113.7false23"},
      {"{{range $i, $e := .Nums}}{{and false ($u := 1)}}{{$k := $e}}{{$k}}{{$i}}{{end}}", "false10false21false32"},
      {"{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"{{$x := \"a\"}}{{$x := \"b\"}}{{$x}}", "b"},
      {"{{$x := 0}}{{range .Nums}}{{$x = .}}{{end}}{{$x}}", "3"},
      {"{{range $i, $e := .List}}{{range $.Nums}}{{$i}}{{.}}{{end}};{{end}}", "010203;111213;212223;"},
      {"{{if $a := .IP}}{{$a}}{{else}}no{{end}}{{$b := 5}}{{$b}}", "203.0.113.75"},
      {"{{define \"t\"}}{{$q := \"in\"}}{{$q}}{{$}}{{end}}{{$q := \"out\"}}{{template \"t\" 7}}{{$q}}", "in7out"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.text, Template::Mode::text, d.root), c.want) << c.text;
    EXPECT_EQ(run(c.text, Template::Mode::html, d.root), c.want) << "html: " << c.text;
  }
}

TEST(Language, ParseErrorsNameTemplateLineAndCause) {
  const Case cases[] = {
      {"{{foo}}", "template: page:1: function \"foo\" not defined"},
      {"a\n{{if .X}}", "template: page:2: unexpected EOF"},
      {"{{.X", "template: page:1: unclosed action"},
      {"x\n{{.X\n", "template: page:3: unclosed action started at page:2"},
      {"x\n{{.X\n}", "template: page:3: unexpected \"}\" in operand"},
      {"{{end}}", "template: page:1: unexpected {{end}}"},
      {"{{$x}}", "template: page:1: undefined variable \"$x\""},
      {"{{break}}", "template: page:1: {{break}} outside {{range}}"},
      {"{{range .X}}{{else}}{{else}}{{end}}", "template: page:1: expected end; found {{else}}"},
      {"{{with .X}}{{else with .Y}}{{end}}", "template: page:1: unexpected <with> in else"},
      {"{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}",
       "template: page:1: template: multiple definition of template \"a\""},
      {"{{\"abc}}", "template: page:1: unterminated quoted string"},
      {"{{3 | 4}}", "template: page:1: non executable command in pipeline stage 2"},
      {"{{if}}{{end}}", "template: page:1: missing value for if"},
      {"{{range $a, $b, $c := .}}{{end}}", "template: page:1: too many declarations in range"},
      {"{{template .X}}", "template: page:1: unexpected \".X\" in template clause"},
      {"{{12x}}", "template: page:1: bad number syntax: \"12x\""},
      {"{{99999999999999999999}}", "template: page:1: integer overflow: \"99999999999999999999\""},
      {"{{(1}}", "template: page:1: unclosed left paren"},
      {"{{.X €}}", "template: page:1: unrecognized character in action: U+20AC '€'"},
  };
  TestData d;
  for (const Case& c : cases) {
    base::Error e;
    run(c.text, Template::Mode::text, d.root, &e);
    EXPECT_EQ(e.message, c.want) << c.text;
    EXPECT_EQ(e.code, make_error_code(Errc::parse)) << c.text;
  }
}

// fmt allows widths and precisions up to seven digits; padding to them must cost time
// in proportion to the output, not to its square.
TEST(Language, LargestWidthsAndPrecisionsPadInLinearTime) {
  TestData d;
  std::string out = run("{{printf \"%09999999d|%.9999999d|%-9999999x|\" 1 -2 255}}", Template::Mode::text, d.root);
  ASSERT_EQ(out.size(), 3 * 9999999u + 4);
  EXPECT_EQ(out.substr(9999990, 12), "000000001|-0");
  EXPECT_EQ(out.substr(2 * 9999999 + 1, 5), "2|ff ");  // the sign takes no digit's place
}

TEST(Language, ExecutionErrorsKeepOutputAndNamePosition) {
  const Case cases[] = {
      {"ab\n\n  {{.Nope}}cd",
       "ab\n\n  EXEC ERROR: template: page:3:4: executing \"page\" at <.Nope>: can't evaluate field Nope in type "
       "main.Page"},
      {"{{index .List 5}}",
       "EXEC ERROR: template: page:1:2: executing \"page\" at <index .List 5>: error calling index: index out of "
       "range: 5"},
      {"{{len 3}}",
       "EXEC ERROR: template: page:1:2: executing \"page\" at <len 3>: error calling len: len of type int"},
      {"{{.IP.X}}",
       "EXEC ERROR: template: page:1:5: executing \"page\" at <.IP.X>: can't evaluate field X in type string"},
      {"{{template \"x\"}}",
       "EXEC ERROR: template: page:1:11: executing \"page\" at <{{template \"x\"}}>: template \"x\" not defined"},
      {"{{printf 3}}", "EXEC ERROR: template: page:1:9: executing \"page\" at <3>: expected string; found 3"},
      {"{{not}}",
       "EXEC ERROR: template: page:1:2: executing \"page\" at <not>: wrong number of args for not: want 1 got 0"},
      {"{{range .IP}}{{end}}",
       "EXEC ERROR: template: page:1:8: executing \"page\" at <.IP>: range can't iterate over 203.0.113.7"},
      {"{{lt .List 1}}",
       "EXEC ERROR: template: page:1:2: executing \"page\" at <lt .List 1>: error calling lt: invalid type for "
       "comparison"},
      {"{{.IP 1}}",
       "EXEC ERROR: template: page:1:2: executing \"page\" at <.IP>: IP has arguments but cannot be invoked as "
       "function"},
  };
  TestData d;
  for (const Case& c : cases) EXPECT_EQ(run(c.text, Template::Mode::text, d.root), c.want) << c.text;
}

TEST(Language, SelfCallingTemplateStopsAtDepthLimit) {
  TestData d;
  base::Error e;
  std::string out =
      run("{{define \"r\"}}x{{template \"r\" .}}{{end}}{{template \"r\" .}}", Template::Mode::html, d.root, &e);
  EXPECT_NE(e.message.find("exceeded maximum template depth (1000)"), std::string::npos) << e.message;
  EXPECT_EQ(e.code, make_error_code(Errc::exec));
  std::string nested(200, '(');
  run("{{" + nested + "1" + std::string(200, ')') + "}}", Template::Mode::html, d.root, &e);
  EXPECT_NE(e.message.find("exceeded maximum nesting depth"), std::string::npos) << e.message;
}

TEST(Template, SetsFilesAndLookups) {
  auto t = Template::parse("page", "{{define \"row\"}}[{{.}}]{{end}}{{template \"row\" 1}}");
  ASSERT_TRUE(t);
  std::string out;
  EXPECT_TRUE(t->execute("row", Value::text_view("x"), out));
  EXPECT_EQ(out, "[x]");
  auto missing = t->execute("nope", Value(), out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "html/template: \"nope\" is undefined");
  EXPECT_EQ(missing.error().code, make_error_code(Errc::undefined));

  // A later text redefines a template; an empty definition does not.
  auto t2 = t->add("more", "{{define \"row\"}}<b>{{.}}</b>{{end}}");
  ASSERT_TRUE(t2);
  auto t3 = t2->add("empty", "{{define \"row\"}}  {{end}}");
  ASSERT_TRUE(t3);
  out.clear();
  EXPECT_TRUE(t3->execute("page", Value(), out));
  EXPECT_EQ(out, "<b>1</b>");
}

TEST(Template, ParseFilesNamesEachFileByItsBaseName) {
  auto dir = std::filesystem::temp_directory_path() / ("tmpl_files_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "page.html") << "<p>{{template \"row.html\" .}}</p>";
  std::ofstream(dir / "sub" / "row.html") << "<i>{{.}}</i>{{define \"extra\"}}x{{end}}";
  auto t = parse_files({(dir / "page.html").string(), (dir / "sub" / "row.html").string()});
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->name(), "page.html");
  EXPECT_EQ(t->names(), (std::vector<std::string>{"extra", "page.html", "row.html"}));
  std::string out;
  EXPECT_TRUE(t->execute("page.html", Value::text_view("<&>"), out));
  EXPECT_EQ(out, "<p><i>&lt;&amp;&gt;</i></p>");

  std::string missing = (dir / "none.html").string();
  auto bad = parse_files({missing});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "open " + missing + ": no such file or directory");
  auto is_dir = parse_files({(dir / "sub").string()});
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().message, "read " + (dir / "sub").string() + ": is a directory");
  std::filesystem::remove_all(dir);
}

TEST(Template, EscapingIsPerTemplateAndCanBeCheckedEarly) {
  auto t = Template::parse("page", "{{define \"bad\"}}<a href=\"{{.}}{{end}}ok");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->prepare("page"));
  auto bad = t->prepare("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, make_error_code(Errc::escape));
  EXPECT_EQ(t->prepare("none").error().code, make_error_code(Errc::undefined));
  std::string out;
  EXPECT_TRUE(t->execute("page", Value(), out));
  EXPECT_EQ(out, "ok");
}

TEST(Template, ConcurrentExecutionSharesOneSet) {
  auto t = Template::parse("page", "{{range .List}}<i>{{.}}</i>{{end}}{{.Latitude}}");
  ASSERT_TRUE(t);
  TestData d;
  std::array<std::thread, 4> threads;
  std::array<bool, 4> ok{};
  for (std::size_t i = 0; i < threads.size(); ++i) {
    threads[i] = std::thread([&, i] {
      bool all = true;
      for (int n = 0; n < 500; ++n) {
        std::string out;
        all = all && t->execute("page", d.root, out) && out == "<i>a</i><i>b</i><i>c</i>40.4165";
      }
      ok[i] = all;
    });
  }
  for (auto& th : threads) th.join();
  for (bool b : ok) EXPECT_TRUE(b);
}

}  // namespace
}  // namespace tmpl
