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

// Code points on which a printable table kept by hand went wrong against Go 1.19's
// strconv.IsPrint (Unicode 13.0.0): assigned only in later versions (U+0890, U+110CD,
// U+13430 to U+1343F, U+1BCA0 to U+1BCA3 as format characters), unassigned (U+0378,
// U+2065, U+FFF0 to U+FFF8, U+3134B, U+E0080), and their printable and unprintable
// neighbours. The differential tests that quote text give each to Go.
inline constexpr char32_t printable_table_cases[] = {
    0x00A0,  0x00AD,  0x0377,  0x0378,  0x0600,  0x0890,  0x0891,  0x2064,  0x2065,  0x2066,  0xFFEF,
    0xFFF0,  0xFFF4,  0xFFF8,  0xFFF9,  0xFFFD,  0x110BD, 0x110CD, 0x1342E, 0x13430, 0x13438, 0x1343F,
    0x1BC9F, 0x1BCA0, 0x1BCA1, 0x1BCA3, 0x1F600, 0x30000, 0x3134B, 0xE0001, 0xE0080, 0xF0000, 0x10FFFD,
};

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
