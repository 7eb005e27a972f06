#include "lib/base/go_oracle.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace base {
namespace {

namespace fs = std::filesystem;

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Runs `argv` with standard input and output on files, standard error with the output
// when `with_errors`; returns its exit status, or -1 when it could not be run or did not
// exit.
int run_with_files(const std::vector<std::string>& argv, const fs::path& in, const fs::path& out, bool with_errors) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (with_errors) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string hex(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * s.size());
  for (unsigned char c : s) out.append({digits[c >> 4], digits[c & 0xF]});
  return out;
}

GoOracle::GoOracle(std::string_view name, const std::string& source) : go_(find_on_path("go")) {
  if (go_.empty()) return;
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + ".XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return;
  dir_ = pattern;
  if (!std::getenv("GOCACHE") && !std::getenv("XDG_CACHE_HOME") && !std::getenv("HOME"))
    ::setenv("GOCACHE", (dir_ / "gocache").c_str(), 1);
  std::ofstream(dir_ / "empty");
  built_ = run_with_files({go_, "build", "-o", (dir_ / "oracle").string(), source}, dir_ / "empty", dir_ / "build.log",
                          true) == 0;
}

GoOracle::~GoOracle() {
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

std::string GoOracle::build_log() const {
  return dir_.empty() ? "no temporary directory" : read_file(dir_ / "build.log");
}

std::optional<std::vector<std::string>> GoOracle::run(std::string_view input) const {
  if (!built_) return std::nullopt;
  std::ofstream(dir_ / "in", std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  if (run_with_files({(dir_ / "oracle").string()}, dir_ / "in", dir_ / "out", false) != 0) return std::nullopt;
  std::vector<std::string> lines;
  std::ifstream out(dir_ / "out", std::ios::binary);
  for (std::string line; std::getline(out, line);) lines.push_back(std::move(line));
  return lines;
}

}  // namespace base
