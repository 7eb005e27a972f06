// Differential test: the engine against Go's html/template and text/template, run by
// the oracle program in tests/oracle/tmpl. Skipped where no Go toolchain is installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/go_oracle.h"
#include "lib/base/utf8.h"
#include "lib/tmpl/template.h"
#include "lib/tmpl/test_json.h"

namespace tmpl {
namespace {

struct OracleCase {
  std::string mode, text, data;
};

std::string to_hex(std::string_view s) { return s.empty() ? "-" : base::hex(s); }

std::string from_hex(std::string_view s) {
  if (s == "-") return "";
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  return out;
}

// Runs the cases through the oracle; one "output\nerror" pair per case.
std::vector<std::pair<std::string, std::string>> run_oracle(const std::vector<OracleCase>& cases) {
  auto dir = std::filesystem::temp_directory_path() / ("tmpl_oracle_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "in");
    for (const auto& c : cases) in << c.mode << ' ' << to_hex(c.text) << ' ' << c.data << '\n';
  }
  std::string cmd = "cd '" KORVEL_TMPL_ORACLE_DIR "' && go run . < '" + (dir / "in").string() + "' > '" +
                    (dir / "out").string() + "' 2> '" + (dir / "err").string() + "'";
  std::vector<std::pair<std::string, std::string>> results;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream out(dir / "out");
    std::string line;
    while (std::getline(out, line)) {
      auto sp = line.find(' ');
      results.emplace_back(from_hex(line.substr(0, sp)), from_hex(line.substr(sp + 1)));
    }
  }
  std::filesystem::remove_all(dir);
  return results;
}

// The page's record with its Go types (as the oracle's router.JSONResponse has them),
// read from a JSON object with its field names as keys.
class PageRecord {
 public:
  explicit PageRecord(std::string_view json) {
    JsonValue j(json);
    std::vector<Value> values;
    for (std::string_view name : fields) {
      const Value* v = j.value.find(name);
      if (name == "IPVersion")
        values.emplace_back(static_cast<std::uint8_t>(v->as_float()));
      else if (name == "ASN")
        values.emplace_back(static_cast<std::uint64_t>(v->as_float()));
      else if (name == "Headers")
        values.push_back(header_map(*v));
      else
        values.push_back(*v);
    }
    value = Value::structure(type, std::move(values));
  }
  Value value;

 private:
  static Value header_map(const Value& json) {
    std::vector<Value::Entry> entries;
    for (const auto& [name, list] : json.as_map())
      entries.push_back({name, Value::list({list.as_list().begin(), list.as_list().end()}, &values_type)});
    return Value::map(std::move(entries), &headers_type);
  }

  static constexpr std::string_view fields[] = {"IP",   "IPVersion",       "ClientPort", "Country",    "CountryCode",
                                                "City", "Latitude",        "Longitude",  "PostalCode", "TimeZone",
                                                "ASN",  "ASNOrganization", "Host",       "Headers"};
  static constexpr Type values_type{"[]string", ValueKind::list};
  static constexpr Type headers_type{"map[string][]string", ValueKind::map, &values_type};
  static constexpr StructType type{"router.JSONResponse", fields};
};

std::pair<std::string, std::string> run_ours(const OracleCase& c) {
  std::string_view mode = c.mode;
  bool page = mode.ends_with("/page");
  if (page) mode.remove_suffix(5);
  auto t = Template::parse("t", c.text, mode == "html" ? Template::Mode::html : Template::Mode::text);
  if (!t) return {"", t.error().message};
  std::string out;
  auto r = page ? t->execute("t", PageRecord(c.data).value, out) : t->execute("t", JsonValue(c.data).value, out);
  return {out, r ? "" : r.error().message};
}

// Hostile and ordinary values, each tried in every context below.
const char* const values[] = {
    R"~("<script>alert(1)</script>")~",
    R"~("\"'&+<>=`")~",
    R"~("javascript:alert(1)")~",
    R"~("JaVaScRiPt:x")~",
    R"~("</script><script>alert(1)</script>")~",
    R"~("a\u2028b\u2029c")~",
    R"~("nul\u0000x")~",
    R"~("hex:ff41fe")~",
    R"~(" onmouseover=alert(1) ")~",
    R"~("expression(alert(1))")~",
    R"~("http://x.example/a b?c=d&e#f")~",
    R"~("/* */ // \\ \n\r\t")~",
    R"~("-->")~",
    R"~("\u00e9\u4e16")~",
    "42",
    "-1.5",
    "1e-7",
    "true",
    "null",
    R"~(["a","<b>"])~",
    R"~({"k":"<v>"})~",
    R"~("mailto:a@b.example")~",
    R"~("a,b 1x")~",
    R"~("")~",
};

// Contexts for a value; "@" stands for the action.
const char* const contexts[] = {
    "<p>@</p>",
    "<title>@</title>",
    "<textarea>@</textarea>",
    "<a title=\"@\">x</a>",
    "<a title='@'>x</a>",
    "<a title=@>x</a>",
    "<a href=\"@\">x</a>",
    "<a href='/p?q=@'>x</a>",
    "<a href=\"/@\">x</a>",
    "<img src=@>",
    "<a href=\"@#frag\">x</a>",
    "<img srcset=\"@ 2x\">",
    "<a href=\"x\" style=\"color: @\">x</a>",
    "<script>var x = @;</script>",
    "<script>var s = \"@\";</script>",
    "<script>var s = '@';</script>",
    "<script>var r = /@/;</script>",
    "<a onclick=\"f(@)\">x</a>",
    "<a onclick='f(\"@\")'>x</a>",
    "<script>// @\nx()</script>",
    "<script>/* @ */x()</script>",
    "<script>x = a / @</script>",
    "<style>p { color: @ }</style>",
    "<style>p { font-family: \"@\" }</style>",
    "<style>p { background: url(@) }</style>",
    "<style>p { background: url(\"/a?@\") }</style>",
    "<div style=\"background: url('@')\">x</div>",
    "<!-- @ -->a",
    "a<!-- b -->c@",
    "<script type=\"text/template\">@</script>",
    "<script type=\"application/json\">@</script>",
    "@@",
    "<a href=\"@\" onclick=\"@\" style=\"@\">@</a>",
    "a < b @",
    "<!DOCTYPE html>@",
    "<p data-x=\"@\">x</p>",
    "<a xlink:href=\"@\">x</a>",
    "<input value=\"@\" name=@>",
    "<p>{{range .L}}<i>{{.}}</i>{{end}}</p>",
};

const char* const actions[] = {"{{.X}}", "{{.X | html}}", "{{printf \"%v\" .X}}"};

// Templates whose escaping or execution must fail the same way (or not at all).
const char* const structures[] = {
    "<a href=\"{{if .X}}/a{{else}}/b?{{end}}{{.X}}\">x</a>",
    "{{if .X}}<a>{{else}}<b{{end}}",
    "<a href=\"{{.X}}",
    "{{template \"nope\"}}",
    "<a title=\"{{.X}}>",
    "<script>x = \"{{.X}}",
    "<a '=x>",
    "<a title={{.X | html}}>",
    "{{.X | html | printf \"%s\"}}",
    "{{html .X \"b\"}}",
    "<a href=\"/?q={{.X | urlquery}}\">x</a>",
    "{{range .L}}<a href=\"{{.}}{{end}}\">",
    "{{range .L}}{{if .}}<b>{{break}}{{end}}{{end}}",
    "{{define \"a\"}}<i title=\"{{.}}\">{{end}}{{template \"a\" .X}}</i>",
    "<script>{{template \"j\" .X}}</script>{{define \"j\"}}var v = {{.}};{{end}}",
    "{{define \"r\"}}{{if .}}<b>{{template \"r\" slice . 1}}</b>{{end}}{{end}}{{template \"r\" .L}}",
    "<p {{.X}}=\"1\">x</p>",
    "<p {{.X}}>x</p>",
    "<script>a {{.X}} /x/</script>",
    "{{.X}}<script>var a = 1 / {{.X}}/2</script>",
    "<a href=\"{{.X}}?{{.X}}#{{.X}}\">x</a>",
    "<textarea>{{.X}}</textarea>",
    "{{with $v := .X}}<i>{{$v}}</i>{{end}}",
    "{{define \"u\"}}/{{.}}?q={{.}}{{end}}<a href=\"{{template \"u\" .X}}\">{{template \"u\" .X}}</a>",
    "<a href=\"/x{{if .X}}?a={{.X}}{{end}}\">x</a>",
    "<a href=\"{{if .X}}?{{else}}#{{end}}{{.X}}\">x</a>",
    "<script>var a = {{if .X}}{{.X}}{{else}}1{{end}} / 2;</script>",
    "<script>{{range .L}}f({{.}});{{end}}</script>",
    "<p title=\"{{range .L}}{{.}},{{end}}\">x</p>",
    "<style>{{range .L}}p.{{.}} { color: red }{{end}}</style>",
    "<a {{if .X}}href{{else}}title{{end}}=\"{{.X}}\">x</a>",
    "<a href={{.X}}{{.X}}>x</a>",
    "<img src=\"{{.X}}\" alt={{.X}}>",
    "<p onclick=\"{{.X}}; {{.X}}\">x</p>",
    "<script>var s = '{{.X}}' + \"{{.X}}\" + /{{.X}}/.source;</script>",
    "<iframe srcdoc=\"{{.X}}\"></iframe>",
    "<a href=\"{{.X}}\" {{range .L}}data-{{.}}=1 {{end}}>x</a>",
    "{{block \"b\" .X}}<b>{{.}}</b>{{end}}{{template \"b\" .L}}",
    "<script>/* {{.X}} */ var x = {{.X}}; // {{.X}}\n</script>",
    "<style>/* {{.X}} */ p { x: {{.X}} } // c\n</style>",
    "<a href=\"javascript:{{.X}}\">x</a>",
    "<a href=\"data:text/html,{{.X}}\">x</a>",
    "<form action=\"/{{.X}}\"></form>",
    "<input type=\"text\" value=\"{{.X}}\" {{.X}}>",
};

const char* const text_templates[] = {
    "{{.X}}",
    "{{printf \"%5.2f|%-4d|%x|%q|%v|%08.3f|%+.1e|%g\" 3.14159 7 \"hi\" \"q\" .X -2.5 12345.678 0.000012}}",
    "{{printf \"%s|%d|%t\" .X .X .X}}",
    "{{print .X 1 2 \"a\" .L}}",
    "{{println .X .L}}",
    "{{len .L}} {{index .L 1}}",
    "{{js .X}}",
    "{{html .X}}",
    "{{urlquery .X}}",
    "{{if .X}}yes{{else}}no{{end}}",
    "{{eq .X .X}}",
    "{{range $i, $e := .L}}{{$i}}:{{$e}},{{end}}",
    "{{slice .L 1}}",
    "{{not .X}} {{and .X 0}} {{or .X 0}}",
    "{{printf \"%v %v %v %v %v %v\" 1e21 1e20 123456.0 1234567.0 0.0001 0.00001}}",
    "{{1e6}} {{-0.0}} {{3.0}}",
    "{{printf \"%6.2q|%-8s|%x|% x|%#x|%X\" \"ab\" \"é\" 255 \"abc\" 255 \"hi\"}}",
    "{{printf \"%#v|%+v|%#v|%+v\" .X .X .L .L}}",
};

// The language on one record (a JSON object: maps for structs, floats for numbers).
const char* const record =
    R"({"IP":"203.0.113.7","IPVersion":4,"ASN":64496,"Int":-42,"Latitude":40.4165,"Longitude":-3.7,"Zero":0,)"
    R"("Tiny":0.00005,"Big":1234567,"Six":123456,"Huge":1e21,"Name":"<b>\"Tom\" & 'Jerry'</b>","Empty":"",)"
    R"("Yes":true,"No":false,"List":["a","b","c"],"Nums":[1,2,3],"EmptyList":[],)"
    R"("Headers":{"Accept":["text/html","*/*"],"X-Empty":[]},"Nil":null,"Sub":{"Inner":"in"}})";

const char* const language[] = {
    "{{.IP}} {{.IPVersion}} {{.ASN}} {{.Int}}",
    "{{.Latitude}} {{.Longitude}} {{.Zero}} {{.Tiny}} {{.Big}} {{.Six}} {{.Huge}}",
    "{{.Yes}} {{.No}} {{.Nil}}|{{.Headers.Nope}}",
    "{{.List}} {{.Headers}} {{.Sub.Inner}} {{with .Sub}}{{.Inner}}{{end}}",
    "a  \n{{- .IP -}}\t b|a {{- /* note */ -}} b|a{{/* x */}}b",
    "{{if .No}}1{{else if .Yes}}2{{else}}3{{end}}{{if .Empty}}x{{else}}e{{end}}{{if .EmptyList}}x{{else}}l{{end}}",
    "{{with .Empty}}x{{else}}empty{{end}} {{range $i, $e := .List}}{{$i}}={{$e}};{{end}}",
    "{{range $k, $v := .Headers}}{{$k}}:{{range $v}}[{{.}}]{{end}};{{end}}",
    "{{range .EmptyList}}x{{else}}none{{end}}{{range .Nil}}x{{else}}nil{{end}}",
    "{{range .List}}{{if eq . \"b\"}}{{continue}}{{end}}{{if eq . \"c\"}}{{break}}{{end}}{{.}}{{end}}",
    "{{$x := 7}}{{$x = 8}}{{$x}} {{with .Sub}}{{$.IP}}{{end}}",
    "{{define \"T\"}}<{{.}}>{{end}}{{template \"T\" .IP}}{{template \"T\"}}{{block \"B\" .List}}{{len .}}{{end}}",
    "{{.List | len}} {{printf \"%s-%d\" .IP (len .List)}} {{(index .List 2) | printf \"%q\"}}",
    "{{\"a\\tb\"}} {{`raw\\n`}} {{1.5}} {{0x1F}} {{'a'}} {{true}} {{-7}} {{1e3}} {{0b101}} {{1_000}} {{0o17}} {{017}}",
    "{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"x\"}} {{or 0 \"\"}} {{not .Empty}} {{and .Nil .X}}",
    "{{eq .IPVersion 4.0}} {{ne .IP \"x\"}} {{lt 1 2}} {{le 2 2}} {{gt .ASN 10.0}} {{ge 1.5 2.5}} {{eq \"a\" \"b\" "
    "\"a\"}}",
    "{{eq .Nil .Nil}} {{eq 1 2}} {{lt \"a\" \"b\"}} {{ne 1 1}}",
    "{{index .List 1}} {{index .Headers \"Accept\" 0}} {{index .Headers \"None\"}} {{slice .IP 0 3}} {{slice .List 1}} "
    "{{slice .List 1 2}}",
    "{{len .IP}} {{len .Headers}} {{len .List}} {{index .IP 0}}",
    "{{print 1 2 \"a\" \"b\" 3}}|{{println 1 \"a\"}}|{{print}}|{{print .Nil .Nil}}",
    "{{html .Name}} {{js .Name}} {{urlquery .Name}} {{html .Nil}} {{html 1 2}}",
    "{{printf \"%v|%s|%d|%q|%x|%X|%f|%e|%g|%t|%c|%%|%U|%o|%b\" 1 \"s\" 42 \"q\" 255 255 1.5 1.5 1.5 true 65 65 8 5}}",
    "{{printf \"[%5d][%-5s][%05.1f][%.2s][%x][%+d][%8.3e][%-8.2f|][% d][%3c]\" 42 \"ab\" 3.14159 \"hello\" \"hi\" 5 "
    "1234.5678 2.5 7 66}}",
    "{{printf \"%d %s\" \"x\"}}|{{printf \"%d\" 1 2}}|{{printf \"%v %v\" .Latitude .Tiny}}|{{printf \"%!\"}}|{{printf "
    "\"%\"}}",
    "{{printf \"%[2]d %[1]d|%*d|%.*f|%[3]d\" 1 2 5 3 2 3.14159}}",
    "{{printf \"%v %d %s\" .List .Nums .Headers}} {{printf \"%q\" .List}} {{printf \"%T %T %T\" 1 \"a\" .List}}",
    "{{printf \"%.3g|%g|%e|%.0f|%G|%.3e\" 1234567.0 1e-7 0.0 2.5 1e-10 0.0}}",
    "{{printf \"%x %X %q %v\" -255 \"\\x00\" 0x1F600 .Nil}}",
    "{{.Nope}} {{.Sub.X}}",
    "{{index .List 5}}",
    "{{index .List 3}}",
    "{{index .IP 11}}",
    "{{len 3}}",
    "{{template \"x\"}}",
    "{{printf 3}}",
    "{{not}}",
    "{{range .IP}}{{end}}",
    "{{lt .List 1}}",
    "{{index .Nil 1}}",
    "{{slice .IP 2 1}}",
    "{{index .List \"a\"}}",
    "{{eq .List 1}}",
    "{{$x := 1}}{{with $y := 2}}{{$x}}{{$y}}{{end}}{{$x}}",
    "{{with $x := .Sub}}{{$x.Inner}}{{end}}",
    "{{(index .Headers \"Accept\").X}}",
    "{{.IP | printf \"%s|%s\" \"a\"}}",
    "{{\"x\" | printf}}",
    "{{printf \"%#v\" .}}|{{printf \"%+v|%#.2v|%#5v|%+d|%+v\" .Sub .IP .Yes .Int .Latitude}}",
    "{{printf \"%99999999d\" 1}}|{{printf \"%.99999999d|%d\" 1 2}}",
    "{{urlquery nil 1}}|{{urlquery 1 nil}}|{{html nil 1}}|{{js nil 1}}",
    "a{{ nil }}",
    "{{with .Sub}}a{{else with .List}}b{{end}}",
    "{{if .No}}a{{else with .List}}b{{end}}",
    // Variables where their places among the declared ones move: shadowed, assigned
    // (which declares nothing), declared inside an operand, skipped by or, or in a
    // called template's own frame; range variables outliving their step through an
    // assignment, seen by {{else}}, assigned rather than declared, and nested.
    "{{$x := 1}}{{range $x := .List}}{{$x}}{{end}}{{$x}}{{range $x, $y := .Nums}}{{$x}}{{$y}}{{end}}{{$x}}",
    "{{$x := 1}}{{$x = 2}}{{$y := 3}}{{$y}}{{$x}}{{with $z := 4}}{{$x}}{{$y}}{{$z}}{{$x = 5}}{{end}}{{$x}}{{$y}}",
    "{{print ($x := 2) $x}}{{$x}}{{if ($y := .List)}}{{$y}}{{end}}",
    "{{or 1 ($x := 2)}}{{$x}}",
    "{{$a := 1}}{{and 0 ($b := 2)}}{{$c := 3}}{{$a}}{{$c}}{{$b}}",
    "{{define \"T\"}}{{$a := .}}{{range $i, $e := $.List}}{{$a}}{{$e}}{{$i}}{{end}}{{end}}"
    "{{$a := 9}}{{template \"T\" .}}{{$a}}{{range .List}}{{template \"T\" $}}{{end}}",
    "{{$o := 0}}{{$k := 0}}{{range $i, $e := .List}}{{$o = $e}}{{end}}{{range $n, $v := .Headers}}{{$k = $n}}{{$o = "
    "$v}}{{end}}{{$o}}{{$k}}",
    "{{range $x := .EmptyList}}{{else}}[{{$x}}]{{end}}{{range $k, $v := .Nil}}{{else}}[{{$k}}{{$v}}]{{end}}",
    "{{$i := 0}}{{$e := 0}}{{range $i, $e = .List}}{{$i}}{{$e}}{{end}}{{$i}}{{$e}}{{range $e = .Nums}}{{$e}}{{end}}"
    "{{$e}}",
    "{{range $k, $v := .Headers}}{{range $i, $c := $v}}{{$k}}{{$i}}{{$c}}{{if eq $i 0}}{{continue}}{{end}}{{break}}"
    "{{end}}{{$k}}{{end}}{{range $i, $e := .List}}{{$e := 5}}{{$e}}{{$i}}{{end}}",
    "{{range .List}}{{$x := .}}{{$x}}{{end}}{{range $i, $e := .Sub}}{{$i}}{{$e}}{{end}}",
    // A range over a variable while its body declares more variables than an
    // execution has room for at first.
    "{{$l := .List}}{{range $l}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v "
    ":= 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v "
    ":= 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v "
    ":= 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v "
    ":= 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v "
    ":= 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v "
    ":= 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}{{$v := 0}}"
    "{{.}}{{end}}",
    // A range over a variable whose value its body replaces.
    "{{range $k, $v := .Headers}}{{range $v}}{{$v = 1}}{{.}}{{$v}}{{end}}{{end}}{{$l := .List}}{{range $l}}{{$l = "
    "0}}{{.}}{{$l}}{{end}}{{$l}}",
};

// The page's record with its Go field types, and no Cookie header.
const char* const page_record =
    R"({"IP":"203.0.113.7","IPVersion":4,"ClientPort":"51234","Country":"Spain","CountryCode":"ES",)"
    R"("City":"Madrid","Latitude":40.4165,"Longitude":-3.7038,"PostalCode":"28001","TimeZone":"Europe/Madrid",)"
    R"("ASN":64496,"ASNOrganization":"Example & Co","Host":"h.example",)"
    R"("Headers":{"Accept":["text/html","*/*"],"User-Agent":["<b>"]}})";

const char* const page_templates[] = {
    // A missing key is the zero value of the map's element type: an empty []string.
    "{{len (index .Headers \"Cookie\")}} {{gt (len (index .Headers \"Cookie\")) 0}} "
    "{{slice (index .Headers \"Cookie\") 0}} {{index .Headers \"Cookie\"}} {{print (index .Headers \"Cookie\")}} "
    "{{printf \"%v|%#v|%T|%#v\" (index .Headers \"Cookie\") (index .Headers \"Cookie\") (index .Headers \"Cookie\") "
    "(slice (index .Headers \"Cookie\") 0)}} {{with index .Headers \"Cookie\"}}x{{else}}none{{end}}",
    "<script>var c = {{index .Headers \"Cookie\"}}, a = {{index .Headers \"Accept\"}};</script>",
    "{{index .Headers \"Cookie\" 0}}",
    "{{printf \"%T %T %T %T %T %T\" .IPVersion .ASN .Latitude .Headers . (index .IP 0)}}",
    "{{printf \"%+v\" .}}|{{printf \"%#v\" .}}",
    "{{printf \"%#v|%#v|%#v|%s|%d\" .IP .IPVersion .ASN .IPVersion .Headers}}",
    "{{.}} {{.IPVersion}} {{eq .IPVersion 4}} {{index .Headers \"Accept\" 1}}",
};

// Go 1.19 predates two rules kept here: an empty unquoted attribute value, and a CSS
// value with '<' or '>' (such as a printed nil), become ZgotmplZ. Cases that meet them
// are left to the unit tests.
bool newer_rule(std::string_view text, std::string_view value, bool printed) {
  bool empty = value == "\"\"" || value == "null";
  bool angle = value.find('<') != std::string_view::npos || (printed && value == "null");
  bool css = text.find("<style") != std::string_view::npos || text.find("style=") != std::string_view::npos;
  bool unquoted = text.find("={{") != std::string_view::npos;
  return (empty && unquoted) || (angle && css);
}

TEST(Oracle, MatchesGoTemplates) {
  if (std::system("go version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no Go toolchain";
  std::vector<OracleCase> cases;
  for (const char* ctx : contexts) {
    for (const char* action : actions) {
      std::string text = ctx;
      for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + std::strlen(action)))
        text.replace(at, 1, action);
      for (const char* v : values) {
        if (newer_rule(text, v, std::string_view(action).starts_with("{{printf"))) continue;
        cases.push_back({"html", text, std::string("{\"X\":") + v + ",\"L\":[" + v + ",\"b\"]}"});
      }
    }
  }
  for (const char* s : structures)
    for (const char* v : {R"("<x>")", R"("")", R"("a:b")", R"~("x\"y'z")~", "3"})
      if (!newer_rule(s, v, false))
        cases.push_back({"html", s, std::string("{\"X\":") + v + ",\"L\":[\"/a\",\"b\",\"\"]}"});
  for (const char* s : text_templates)
    for (const char* v : values) cases.push_back({"text", s, std::string("{\"X\":") + v + ",\"L\":[" + v + ",\"b\"]}"});

  for (const char* text : language)
    for (const char* mode : {"text", "html"}) cases.push_back({mode, text, record});
  // Quoting (%q of a string and of a rune) and the js function on each code point of the
  // printable-table rows.
  for (const char32_t r : base::printable_table_cases) {
    std::string bytes;
    base::append_utf8(bytes, r);
    const std::string text = "{{printf \"%q %q\" .X " + std::to_string(r) + "}}|{{js .X}}";
    for (const char* mode : {"text", "html"}) cases.push_back({mode, text, "{\"X\":\"hex:" + base::hex(bytes) + "\"}"});
  }
  for (const char* text : page_templates)
    for (const char* mode : {"text/page", "html/page"}) cases.push_back({mode, text, page_record});

  auto want = run_oracle(cases);
  ASSERT_EQ(want.size(), cases.size()) << "the oracle did not answer every case";
  int mismatches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = run_ours(cases[i]);
    // Errors found in template text also name their line here.
    std::string_view go_error = want[i].second;
    if (go_error.starts_with("html/template:t: ") && got.second.starts_with("html/template:t:")) {
      auto rest = std::string_view(got.second).substr(16);
      auto colon = rest.find(": ");
      if (colon != std::string_view::npos && rest.substr(colon + 2) == go_error.substr(17)) got.second = want[i].second;
    }
    if (got != want[i] && ++mismatches <= 60) {
      ADD_FAILURE() << cases[i].mode << " " << cases[i].text << "\n  data: " << cases[i].data
                    << "\n  go:   " << testing::PrintToString(want[i].first) << " / " << want[i].second
                    << "\n  ours: " << testing::PrintToString(got.first) << " / " << got.second;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace tmpl
