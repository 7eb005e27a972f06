// Differential test: the parser and the usage text against Go's flag package, the
// behaviour they follow, on generated command lines. Skipped where no `go` is found.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/base/go_oracle.h"
#include "lib/base/utf8.h"
#include "lib/flag/flag_set.h"

namespace {

// What our parser makes of `args`, in the oracle's answer format.
std::string answer(const std::string& program, const std::vector<std::string>& args) {
  std::string bind, city, text, upper, odd;
  bool version = false, b = false, on = false;
  flag::FlagSet set(program);
  // Keep in step with the definitions in oracle/flag_oracle.go.
  set.string_var(&bind, "bind", ":8080", "Listening address (see README.md, Listening addresses)");
  set.string_var(&city, "geoip2-city", "", "Path to GeoIP2 city database");
  // This default puts a quote, a backslash, a newline, a control byte, a two-byte letter, a
  // no-break space and a tab through the usage text's quoting, while the two-line usage exercises
  // its continuation indent.
  set.string_var(&text, "t", "a\"b\\\n\x01\xc3\xa9\xc2\xa0\t", "Short text\nsecond line");
  set.bool_var(&version, "version", false, "Output version information and exit");
  set.bool_var(&b, "b", true, "Short boolean");
  set.bool_var(&on, "on", false, "Long boolean");
  set.string_var(&upper, "Z", "", "Upper case sorts first");
  set.string_var(&odd, "x-y.z_w", "", "");
  // The views point into the strings of `args`, which stay alive until the answer is built, so the
  // positional arguments can still be read below.
  const std::vector<std::string_view> views(args.begin(), args.end());
  const auto r = set.parse(views);

  // The answer opens with the text a program would show: the message on failure, then the usage
  // text on failure or help. On success this part is empty, and a NUL ends it in each case.
  std::string out;
  if (!r) out += r.error().message + "\n";
  if (!r || *r == flag::Parsed::help_requested) out += set.usage();
  out += '\0';
  // A failure ends the answer here, so values set before it are not compared by this test.
  if (!r) return out + "error";
  // Each value is followed by a NUL, so an empty value still takes its place and neighbours cannot
  // run together.
  for (const std::string& v : {bind, city, text, std::string(version ? "true" : "false"),
                               std::string(b ? "true" : "false"), std::string(on ? "true" : "false"), upper, odd})
    out.append(v).append(1, '\0');
  if (*r == flag::Parsed::help_requested) return out + "help";
  out += "ok";
  for (auto a : set.args()) out.append(1, '\0').append(a);
  return out;
}

// Command lines built from flag-like tokens and values with bytes that need quoting.
std::vector<std::vector<std::string>> commandLines() {
  const std::vector<std::string> tokens = {
      "-bind",      "--bind",
      "-bind=",     "-bind=:9090",
      "---bind",    "-t",
      "--t=v",      "-version",
      "--version",  "-version=false",
      "-version=T", "-version=yes",
      "-version=",  "-b",
      "-b=0",       "-b=truE",
      "-on=1",      "-on",
      "-Z",         "-x-y.z_w=q=r",
      "-h",         "-help",
      "--help=x",   "-h=1",
      "--",         "-",
      "x",          "",
      "-=",         "--=",
      "-=x",        "-nope",
      "--Bind",     "-geoip2-city",
      "c.mmdb",     "-geoip2-city=",
      "-T",         "--h",
      "-x-y.z_w",
  };
  // Besides printable and unprintable characters, the pieces hold malformed UTF-8: a lone 0xFF, an
  // overlong form, a surrogate and a truncated sequence.
  const std::vector<std::string> pieces = {
      "a",
      "\"",
      "\\",
      "\n",
      "\t",
      std::string(1, '\x01'),
      "\x7f",
      "\xff",
      "\xc0\xaf",
      "\xed\xa0\x80",
      "\xe2\x82",
      "\xc3\xa9",
      "\xc2\xa0",
      "\xc2\x85",
      "\xc2\xad",
      "\xd8\x80",
      "\xe2\x80\xa8",
      "\xe2\x80\x8b",
      "\xef\xbb\xbf",
      "\xee\x80\x80",
      "\xef\xbf\xbe",
      "\xef\xbf\xbd",
      "\xf0\x9f\x98\x80",
      "\xe4\xb8\xad",
      "\xe2\x82\xac",
      "\xe3\x80\x80",
      "\xf3\xb0\x80\x80",
      "\xf4\x8f\xbf\xbf",
      "=",
      "-",
      " ",
  };
  // The fixed seed makes a mismatch reproducible: each run of the same build generates the same
  // lines.
  std::mt19937 rng(20240304);
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const auto noise = [&] {
    std::string s;
    // Zero to four pieces are joined, so noise can be empty; case 2 below then yields a bare "-",
    // and case 3 can yield "--=".
    for (unsigned n = rng() % 5; n > 0; --n) s += pick(pieces);
    return s;
  };
  // The list starts with one empty command line, so parsing no arguments at all is compared too.
  std::vector<std::vector<std::string>> lines = {{}};
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::string> args;
    for (unsigned n = rng() % 6; n > 0; --n) {
      // Cases 0 to 3 each come up about one time in eight; the other half of the draws picks a
      // ready-made token, which keeps enough lines parsing past their first argument.
      switch (rng() % 8) {
        case 0:
          args.push_back("-version=" + noise());
          break;
        case 1:
          args.push_back(noise());
          break;
        case 2:
          args.push_back("-" + noise());
          break;
        case 3:
          args.push_back("--" + noise() + "=" + noise());
          break;
        default:
          args.push_back(pick(tokens));
      }
    }
    lines.push_back(std::move(args));
  }
  // The quoting of each code point of the printable-table rows, in the error message
  // and in the usage text's default.
  for (const char32_t r : base::printable_table_cases) {
    std::string text;
    base::append_utf8(text, r);
    lines.push_back({"-version=" + text});
    // The leading "a" and the 0xFF byte rule out a valid boolean, so the error message must quote
    // the code point both before and after a malformed byte.
    lines.push_back({"-version=a" + text + "\xff" + text});
  }
  return lines;
}

TEST(FlagOracle, AgreesWithGoFlagPackage) {
  const base::GoOracle oracle("flag_oracle", FLAG_ORACLE_SOURCE);
  // A missing tool skips the test, but a tool that is present and fails to build the oracle is a
  // failure.
  if (!oracle.available()) GTEST_SKIP() << "go is not on PATH";
  ASSERT_TRUE(oracle.built()) << oracle.build_log();

  const std::string program = "./korvel -x";
  const auto lines = commandLines();
  std::string in = base::hex(program) + '\n';
  for (const auto& args : lines) {
    // Hex keeps newlines and spaces inside an argument from breaking the line format. The "x"
    // prefix keeps an empty argument visible: {"", "-b"} becomes "x x2d62 ".
    for (const auto& a : args) in += 'x' + base::hex(a) + ' ';
    in += '\n';
  }
  const auto out = oracle.run(in);
  ASSERT_TRUE(out);
  // Answers are matched to command lines by index, so a differing count would make the comparisons
  // below meaningless.
  ASSERT_EQ(out->size(), lines.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& want = (*out)[i];
    const std::string got = base::hex(answer(program, lines[i]));
    // Every mismatch is counted, but only the first five are printed in full.
    if (got != want && ++mismatches <= 5)
      ADD_FAILURE() << "args " << testing::PrintToString(lines[i]) << "\n got " << got << "\nwant " << want;
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
