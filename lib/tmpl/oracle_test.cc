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

#include "lib/tmpl/template.h"
#include "lib/tmpl/test_json.h"

namespace tmpl {
namespace {

struct OracleCase {
  std::string mode, text, data;
};

std::string to_hex(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += hex[c >> 4], out += hex[c & 0xF];
  return out.empty() ? "-" : out;
}

std::string from_hex(std::string_view s) {
  if (s == "-") return "";
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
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

std::pair<std::string, std::string> run_ours(const OracleCase& c) {
  auto t = Template::parse("t", c.text, c.mode == "html" ? Template::Mode::html : Template::Mode::text);
  if (!t) return {"", t.error().message};
  JsonValue data(c.data);
  std::string out;
  auto r = t->execute("t", data.value, out);
  return {out, r ? "" : r.error().message};
}

// Hostile and ordinary values, each tried in every context below.
const char* const values[] = {
    R"~("<script>alert(1)</script>")~", R"~("\"'&+<>=`")~", R"~("javascript:alert(1)")~", R"~("JaVaScRiPt:x")~",
    R"~("</script><script>alert(1)</script>")~", R"~("a\u2028b\u2029c")~", R"~("nul\u0000x")~", R"~("hex:ff41fe")~",
    R"~(" onmouseover=alert(1) ")~", R"~("expression(alert(1))")~", R"~("http://x.example/a b?c=d&e#f")~",
    R"~("/* */ // \\ \n\r\t")~", R"~("-->")~", R"~("\u00e9\u4e16")~", "42", "-1.5", "1e-7", "true", "null",
    R"~(["a","<b>"])~", R"~({"k":"<v>"})~", R"~("mailto:a@b.example")~", R"~("a,b 1x")~", R"~("")~",
};

// Contexts for a value; "@" stands for the action.
const char* const contexts[] = {
    "<p>@</p>", "<title>@</title>", "<textarea>@</textarea>", "<a title=\"@\">x</a>", "<a title='@'>x</a>",
    "<a title=@>x</a>", "<a href=\"@\">x</a>", "<a href='/p?q=@'>x</a>", "<a href=\"/@\">x</a>",
    "<img src=@>", "<a href=\"@#frag\">x</a>", "<img srcset=\"@ 2x\">", "<a href=\"x\" style=\"color: @\">x</a>",
    "<script>var x = @;</script>", "<script>var s = \"@\";</script>", "<script>var s = '@';</script>",
    "<script>var r = /@/;</script>", "<a onclick=\"f(@)\">x</a>", "<a onclick='f(\"@\")'>x</a>",
    "<script>// @\nx()</script>", "<script>/* @ */x()</script>", "<script>x = a / @</script>",
    "<style>p { color: @ }</style>", "<style>p { font-family: \"@\" }</style>", "<style>p { background: url(@) }</style>",
    "<style>p { background: url(\"/a?@\") }</style>", "<div style=\"background: url('@')\">x</div>",
    "<!-- @ -->a", "a<!-- b -->c@", "<script type=\"text/template\">@</script>", "<script type=\"application/json\">@</script>",
    "@@", "<a href=\"@\" onclick=\"@\" style=\"@\">@</a>", "a < b @", "<!DOCTYPE html>@", "<p data-x=\"@\">x</p>",
    "<a xlink:href=\"@\">x</a>", "<input value=\"@\" name=@>", "<p>{{range .L}}<i>{{.}}</i>{{end}}</p>",
};

const char* const actions[] = {"{{.X}}", "{{.X | html}}", "{{printf \"%v\" .X}}"};

// Templates whose escaping or execution must fail the same way (or not at all).
const char* const structures[] = {
    "<a href=\"{{if .X}}/a{{else}}/b?{{end}}{{.X}}\">x</a>", "{{if .X}}<a>{{else}}<b{{end}}", "<a href=\"{{.X}}",
    "{{template \"nope\"}}", "<a title=\"{{.X}}>", "<script>x = \"{{.X}}", "<a '=x>", "<a title={{.X | html}}>",
    "{{.X | html | printf \"%s\"}}", "{{html .X \"b\"}}", "<a href=\"/?q={{.X | urlquery}}\">x</a>",
    "{{range .L}}<a href=\"{{.}}{{end}}\">", "{{range .L}}{{if .}}<b>{{break}}{{end}}{{end}}",
    "{{define \"a\"}}<i title=\"{{.}}\">{{end}}{{template \"a\" .X}}</i>", "<script>{{template \"j\" .X}}</script>{{define \"j\"}}var v = {{.}};{{end}}",
    "{{define \"r\"}}{{if .}}<b>{{template \"r\" slice . 1}}</b>{{end}}{{end}}{{template \"r\" .L}}",
    "<p {{.X}}=\"1\">x</p>", "<p {{.X}}>x</p>", "<script>a {{.X}} /x/</script>", "{{.X}}<script>var a = 1 / {{.X}}/2</script>",
    "<a href=\"{{.X}}?{{.X}}#{{.X}}\">x</a>", "<textarea>{{.X}}</textarea>", "{{with $v := .X}}<i>{{$v}}</i>{{end}}",
};

const char* const text_templates[] = {
    "{{.X}}", "{{printf \"%5.2f|%-4d|%x|%q|%v|%08.3f|%+.1e|%g\" 3.14159 7 \"hi\" \"q\" .X -2.5 12345.678 0.000012}}",
    "{{printf \"%s|%d|%t\" .X .X .X}}", "{{print .X 1 2 \"a\" .L}}", "{{println .X .L}}", "{{len .L}} {{index .L 1}}",
    "{{js .X}}", "{{html .X}}", "{{urlquery .X}}", "{{if .X}}yes{{else}}no{{end}}", "{{eq .X .X}}",
    "{{range $i, $e := .L}}{{$i}}:{{$e}},{{end}}", "{{slice .L 1}}", "{{not .X}} {{and .X 0}} {{or .X 0}}",
    "{{printf \"%v %v %v %v %v %v\" 1e21 1e20 123456.0 1234567.0 0.0001 0.00001}}", "{{1e6}} {{-0.0}} {{3.0}}",
    "{{printf \"%6.2q|%-8s|%x|% x|%#x|%X\" \"ab\" \"é\" 255 \"abc\" 255 \"hi\"}}",
};

TEST(Oracle, MatchesGoTemplates) {
  if (std::system("go version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no Go toolchain";
  std::vector<OracleCase> cases;
  for (const char* ctx : contexts) {
    for (const char* action : actions) {
      std::string text = ctx;
      for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + std::strlen(action)))
        text.replace(at, 1, action);
      for (const char* v : values) {
        // Go 1.19 predates two rules kept here: an empty unquoted attribute value and a
        // CSS value with '<' or '>' (such as a printed nil) become ZgotmplZ.
        bool empty = std::string_view(v) == "\"\"" || std::string_view(v) == "null";
        if (empty && (text.find("={{") != std::string::npos || (std::string_view(action).starts_with("{{printf") &&
                                                                 text.find("style") != std::string::npos)))
          continue;
        cases.push_back({"html", text, std::string("{\"X\":") + v + ",\"L\":[" + v + ",\"b\"]}"});
      }
    }
  }
  for (const char* s : structures)
    for (const char* v : {R"("<x>")", R"("")", R"("a:b")"})
      cases.push_back({"html", s, std::string("{\"X\":") + v + ",\"L\":[\"/a\",\"b\",\"\"]}"});
  for (const char* s : text_templates)
    for (const char* v : values) cases.push_back({"text", s, std::string("{\"X\":") + v + ",\"L\":[" + v + ",\"b\"]}"});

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
      ADD_FAILURE() << cases[i].mode << " " << cases[i].text << "\n  data: " << cases[i].data << "\n  go:   "
                    << testing::PrintToString(want[i].first) << " / " << want[i].second
                    << "\n  ours: " << testing::PrintToString(got.first) << " / " << got.second;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace tmpl
