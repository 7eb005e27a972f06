#include "lib/flag/flag_set.h"

#include <algorithm>
#include <cassert>
#include <optional>

#include "lib/base/go_quote.h"

namespace flag {
namespace {

base::Error parse_error(std::string message) {
  return base::make_error(std::errc::invalid_argument, std::move(message));
}

std::optional<bool> parse_bool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace

void FlagSet::define(Flag flag) {
  auto it = std::lower_bound(flags_.begin(), flags_.end(), flag.name,
                             [](const Flag& f, const std::string& n) { return f.name < n; });
  assert((it == flags_.end() || it->name != flag.name) && "flag defined twice");
  flags_.insert(it, std::move(flag));
}

void FlagSet::string_var(std::string* target, std::string_view name, std::string_view default_value,
                         std::string_view usage) {
  *target = std::string(default_value);
  define(Flag{std::string(name), std::string(usage), std::string(default_value), target, nullptr});
}

void FlagSet::bool_var(bool* target, std::string_view name, bool default_value, std::string_view usage) {
  *target = default_value;
  define(Flag{std::string(name), std::string(usage), default_value ? "true" : "false", nullptr, target});
}

void FlagSet::list_var(std::vector<std::string>* target, std::string_view name, std::string_view usage) {
  target->clear();
  define(Flag{std::string(name), std::string(usage), {}, nullptr, nullptr, target});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  auto it = std::lower_bound(flags_.begin(), flags_.end(), name,
                             [](const Flag& f, std::string_view n) { return f.name < n; });
  return it != flags_.end() && it->name == name ? &*it : nullptr;
}

base::Result<Parsed> FlagSet::parse(std::span<const std::string_view> args) {
  positional_.clear();
  while (!args.empty()) {
    const std::string_view arg = args.front();
    if (arg.size() < 2 || arg[0] != '-') break;  // the first positional argument
    args = args.subspan(1);
    if (arg == "--") break;
    auto r = parse_flag(arg, args);
    if (!r || *r == Parsed::help_requested) return r;
  }
  positional_.assign(args.begin(), args.end());
  return Parsed::flags;
}

// Handles the flag argument `arg`; `rest` holds the arguments after it, from which a
// text flag may take its value.
base::Result<Parsed> FlagSet::parse_flag(std::string_view arg, std::span<const std::string_view>& rest) {
  std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') return parse_error("bad flag syntax: " + std::string(arg));

  std::string_view value;
  const size_t eq = name.find('=', 1);
  const bool has_value = eq != std::string_view::npos;
  if (has_value) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  const Flag* flag = find(name);
  if (!flag) {
    if (name == "help" || name == "h") return Parsed::help_requested;
    return parse_error("flag provided but not defined: -" + std::string(name));
  }
  if (auto r = set_value(*flag, name, has_value, value, rest); !r) return r.error();
  return Parsed::flags;
}

base::Result<void> FlagSet::set_value(const Flag& flag, std::string_view name, bool has_value, std::string_view value,
                                      std::span<const std::string_view>& rest) {
  if (flag.boolean) {
    if (!has_value) {
      *flag.boolean = true;
      return {};
    }
    std::optional<bool> b = parse_bool(value);
    if (!b)
      return parse_error("invalid boolean value " + base::go_quoted(value) + " for -" + std::string(name) +
                         ": parse error");
    *flag.boolean = *b;
    return {};
  }
  if (!has_value) {
    if (rest.empty()) return parse_error("flag needs an argument: -" + std::string(name));
    value = rest.front();
    rest = rest.subspan(1);
  }
  if (flag.list)
    flag.list->emplace_back(value);
  else
    *flag.text = std::string(value);
  return {};
}

std::string FlagSet::usage() const { return "Usage of " + program_name_ + ":\n" + defaults(); }

std::string FlagSet::defaults() const {
  std::string out;
  for (const Flag& f : flags_) {
    const size_t head_start = out.size();
    out += "  -";
    out += f.name;
    if (f.text) out += " string";
    if (f.list) out += " value";
    // A short head keeps its text on the same line; the four blanks before the tab
    // align with both 4- and 8-column tab stops.
    out += out.size() - head_start <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (f.text && !f.default_text.empty()) out += " (default " + base::go_quoted(f.default_text) + ")";
    if (f.boolean && f.default_text == "true") out += " (default true)";
    out += '\n';
  }
  return out;
}

}  // namespace flag
