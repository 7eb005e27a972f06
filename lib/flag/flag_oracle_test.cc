// Differential test: the parser and the usage text against Go's flag package, the
// behaviour they follow, on generated command lines. Skipped where no `go` is found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/flag/flag_set.h"

namespace {

namespace fs = std::filesystem;

// A new private directory under the system's temporary directory, or empty on failure.
fs::path makeTempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
  return ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
}

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Runs `argv` with standard input and output on files; returns its exit status or -1.
int run(const std::vector<std::string>& argv, const fs::path& in, const fs::path& out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string hex(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out.append({digits[c >> 4], digits[c & 0xF]});
  return out;
}

// What our parser makes of `args`, in the oracle's answer format.
std::string answer(const std::string& program, const std::vector<std::string>& args) {
  std::string bind, city, text, upper, odd;
  bool version = false, b = false, on = false;
  flag::FlagSet set(program);
  // Keep in step with the definitions in oracle/flag_oracle.go.
  set.string_var(&bind, "bind", ":8080", "Listening address (see README.md, Listening addresses)");
  set.string_var(&city, "geoip2-city", "", "Path to GeoIP2 city database");
  set.string_var(&text, "t", "a\"b\\\n\x01\xc3\xa9\xc2\xa0\t", "Short text\nsecond line");
  set.bool_var(&version, "version", false, "Output version information and exit");
  set.bool_var(&b, "b", true, "Short boolean");
  set.bool_var(&on, "on", false, "Long boolean");
  set.string_var(&upper, "Z", "", "Upper case sorts first");
  set.string_var(&odd, "x-y.z_w", "", "");
  const std::vector<std::string_view> views(args.begin(), args.end());
  const auto r = set.parse(views);

  std::string out;
  if (!r) out += r.error().message + "\n";
  if (!r || *r == flag::Parsed::help_requested) out += set.usage();
  out += '\0';
  if (!r) return out + "error";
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
  std::mt19937 rng(20240304);
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const auto noise = [&] {
    std::string s;
    for (unsigned n = rng() % 5; n > 0; --n) s += pick(pieces);
    return s;
  };
  std::vector<std::vector<std::string>> lines = {{}};
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::string> args;
    for (unsigned n = rng() % 6; n > 0; --n) {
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
  return lines;
}

TEST(FlagOracle, AgreesWithGoFlagPackage) {
  const std::string go = findOnPath("go");
  if (go.empty()) GTEST_SKIP() << "go is not on PATH";
  const fs::path dir = makeTempDir("flag_oracle");
  ASSERT_FALSE(dir.empty());
  if (!std::getenv("GOCACHE") && !std::getenv("XDG_CACHE_HOME") && !std::getenv("HOME"))
    setenv("GOCACHE", (dir / "gocache").c_str(), 1);
  std::ofstream(dir / "empty");
  ASSERT_EQ(run({go, "build", "-o", (dir / "oracle").string(), FLAG_ORACLE_SOURCE}, dir / "empty", dir / "build.log"),
            0);

  const std::string program = "./korvel -x";
  const auto lines = commandLines();
  {
    std::ofstream in(dir / "in", std::ios::binary);
    in << hex(program) << '\n';
    for (const auto& args : lines) {
      for (const auto& a : args) in << 'x' << hex(a) << ' ';
      in << '\n';
    }
  }
  ASSERT_EQ(run({(dir / "oracle").string()}, dir / "in", dir / "out"), 0);
  std::ifstream out(dir / "out");
  int mismatches = 0;
  for (const auto& args : lines) {
    std::string want;
    ASSERT_TRUE(std::getline(out, want));
    const std::string got = hex(answer(program, args));
    if (got != want && ++mismatches <= 5)
      ADD_FAILURE() << "args " << testing::PrintToString(args) << "\n got " << got << "\nwant " << want;
  }
  EXPECT_EQ(mismatches, 0);
  fs::remove_all(dir);
}

}  // namespace
