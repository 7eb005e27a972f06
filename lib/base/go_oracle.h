// A Go program built and run as the oracle of a differential test: the tests give it
// their cases as lines on its standard input and compare its answer lines with ours.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Lower-case hexadecimal of every byte of `s`: how oracle cases carry bytes a line
// cannot (newlines, NUL, malformed UTF-8).
std::string hex(std::string_view s);

class GoOracle {
 public:
  // Builds the Go source file `source` into a private temporary directory. When no `go`
  // is on PATH, available() is false (the test skips); when the build fails, built() is
  // false and build_log() says why. The Go cache defaults to one inside the directory
  // when the environment names none.
  GoOracle(std::string_view name, const std::string& source);
  ~GoOracle();
  GoOracle(const GoOracle&) = delete;
  GoOracle& operator=(const GoOracle&) = delete;

  bool available() const { return !go_.empty(); }
  bool built() const { return built_; }
  std::string build_log() const;

  // Runs the program with `input` as its standard input; returns its standard output
  // split into lines (without their newlines), or nothing when it cannot be run or exits
  // with a status other than 0.
  std::optional<std::vector<std::string>> run(std::string_view input) const;

 private:
  std::string go_;
  std::filesystem::path dir_;
  bool built_ = false;
};

}  // namespace base
