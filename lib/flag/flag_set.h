// FlagSet: a program's command-line flags, their parser and their usage text.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace flag {

// What a successful parse found: the flags were set, or "-h" / "-help" asked for help.
enum class Parsed { flags, help_requested };

// Flags are text or boolean. An argument is a flag when it begins with "-" or "--";
// a value is attached with "=" or, for a text flag only, taken from the next argument.
// "--" and the first argument that is not a flag end the flags; the rest are
// positional. Parsing never prints and never ends the process: the caller decides.
class FlagSet {
 public:
  explicit FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

  // Defines the text flag `name` (not yet defined) and sets *target to
  // `default_value`; parse() writes the flag's values there, so *target must outlive
  // the set. Names are compared exactly, case included.
  void string_var(std::string* target, std::string_view name, std::string_view default_value, std::string_view usage);
  // Defines the boolean flag `name`, as string_var() does.
  void bool_var(bool* target, std::string_view name, bool default_value, std::string_view usage);
  // Defines the repeatable text flag `name`: *target is emptied, and each value
  // parse() meets is appended to it in order. Its usage head reads " value", as that
  // of a Go flag.Func does; it shows no default.
  void list_var(std::vector<std::string>* target, std::string_view name, std::string_view usage);

  // Parses `args` (the arguments after the program name) from left to right and stops
  // at the first failure, whose message is the error's text: "bad flag syntax: -=x",
  // "flag provided but not defined: -x", "invalid boolean value \"yes\" for -v: parse
  // error", "flag needs an argument: -x". Values set before a failure stay set. The
  // names "h" and "help", when not defined, give Parsed::help_requested.
  base::Result<Parsed> parse(std::span<const std::string_view> args);

  // The positional arguments that the last successful parse() left.
  const std::vector<std::string_view>& args() const noexcept { return positional_; }

  // "Usage of <program name>:\n" followed by defaults().
  std::string usage() const;
  // One entry per flag in byte order of names: "  -name", " string" for a text flag,
  // "\n    \t" (or "\t" when the head is at most four bytes), the usage text with
  // "\n    \t" after each of its newlines, " (default <quoted>)" for a non-empty text
  // default or " (default true)", and "\n".
  std::string defaults() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_text;  // as the usage text shows it; "" or "false" shows none
    std::string* text = nullptr;
    bool* boolean = nullptr;
    std::vector<std::string>* list = nullptr;
  };

  void define(Flag flag);
  const Flag* find(std::string_view name) const;
  base::Result<Parsed> parse_flag(std::string_view arg, std::span<const std::string_view>& rest);
  static base::Result<void> set_value(const Flag& flag, std::string_view name, bool has_value, std::string_view value,
                                      std::span<const std::string_view>& rest);

  std::string program_name_;
  std::vector<Flag> flags_;  // sorted by name
  std::vector<std::string_view> positional_;
};

}  // namespace flag
