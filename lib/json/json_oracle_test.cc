// Differential test: strings and floats against Go's encoding/json, whose output
// rules the writer follows. Skipped where no `go` is found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "lib/json/encode.h"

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

using Value = std::variant<std::string, double>;

// Strings from pieces that exercise every escape class and every kind of malformed
// UTF-8; finite floats from random bit patterns, round decimals, whole numbers and the
// edges of the plain-notation range.
std::vector<Value> values() {
  const std::vector<std::string> pieces = {
      "a",
      "Z",
      " ",
      "\"",
      "\\",
      "/",
      "<",
      ">",
      "&",
      "\n",
      "\r",
      "\t",
      "\b",
      "\f",
      std::string(1, '\0'),
      "\x1b",
      "\x1f",
      "\x7f",
      "\x80",
      "\xbf",
      "\xc0\xaf",
      "\xc1\xbf",
      "\xc2",
      "\xc2\x80",
      "\xdf\xbf",
      "\xe0\x80\xaf",
      "\xe0\xa0\x80",
      "\xed\x9f\xbf",
      "\xed\xa0\x80",
      "\xed\xbf\xbf",
      "\xee\x80\x80",
      "\xef\xbf\xbd",
      "\xef\xbf\xbf",
      "\xe2\x80\xa8",
      "\xe2\x80\xa9",
      "\xe2\x80",
      "\xf0\x80\x80\xaf",
      "\xf0\x90\x80\x80",
      "\xf4\x8f\xbf\xbf",
      "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80",
      "\xf8\x88\x80\x80\x80",
      "\xfe",
      "\xff",
      "M\xc3\xbcnchen",
  };
  std::mt19937_64 rng(20240304);
  std::vector<Value> out;
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    for (unsigned n = rng() % 8; n > 0; --n) s += pieces[rng() % pieces.size()];
    out.emplace_back(std::move(s));
  }
  for (int i = 0; i < 3000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) out.emplace_back(d);
    out.emplace_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) /
                     std::pow(10.0, static_cast<double>(rng() % 12)));
    out.emplace_back(static_cast<double>(rng() >> (rng() % 64)));
    out.emplace_back(std::ldexp(1.0 + static_cast<double>(rng() % 1000) / 1000, static_cast<int>(rng() % 200) - 100));
  }
  for (double edge : {1e-6, 1e21, 1e-7, 1e20, 5e-324, 2.2250738585072014e-308}) {
    for (double d : {edge, std::nextafter(edge, 0.0), std::nextafter(edge, 1e300)}) {
      out.emplace_back(d);
      out.emplace_back(-d);
    }
  }
  return out;
}

TEST(JsonOracle, AgreesWithGoEncodingJson) {
  const std::string go = findOnPath("go");
  if (go.empty()) GTEST_SKIP() << "go is not on PATH";
  const fs::path dir = makeTempDir("json_oracle");
  ASSERT_FALSE(dir.empty());
  if (!std::getenv("GOCACHE") && !std::getenv("XDG_CACHE_HOME") && !std::getenv("HOME"))
    setenv("GOCACHE", (dir / "gocache").c_str(), 1);
  std::ofstream(dir / "empty");
  ASSERT_EQ(run({go, "build", "-o", (dir / "oracle").string(), JSON_ORACLE_SOURCE}, dir / "empty", dir / "build.log"),
            0);

  const auto cases = values();
  {
    std::ofstream in(dir / "in", std::ios::binary);
    for (const auto& v : cases) {
      if (const auto* s = std::get_if<std::string>(&v))
        in << "s " << hex(*s) << '\n';
      else
        in << "f " << std::hex << std::bit_cast<std::uint64_t>(std::get<double>(v)) << std::dec << '\n';
    }
  }
  ASSERT_EQ(run({(dir / "oracle").string()}, dir / "in", dir / "out"), 0);
  std::ifstream out(dir / "out");
  int mismatches = 0;
  for (const auto& v : cases) {
    std::string want;
    ASSERT_TRUE(std::getline(out, want));
    std::string got;
    if (const auto* s = std::get_if<std::string>(&v))
      json::append_string(got, *s);
    else
      EXPECT_TRUE(json::append_double(got, std::get<double>(v)));
    if (hex(got) != want && ++mismatches <= 5)
      ADD_FAILURE() << testing::PrintToString(v) << ": got " << got << ", want hex " << want;
  }
  EXPECT_EQ(mismatches, 0);
  fs::remove_all(dir);
}

}  // namespace
