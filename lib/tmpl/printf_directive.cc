#include "lib/tmpl/printf_directive.h"

namespace tmpl {

namespace {

// Parses a decimal number at format[i], advancing i; false when there is none. An
// absurd number ends the format, as in fmt, which then reports a missing verb.
bool parse_num(std::string_view format, std::size_t& i, int& n) {
  std::size_t start = i;
  n = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    if (n > 1000000) {
      i = format.size();
      n = 0;
      return false;
    }
    n = n * 10 + (format[i] - '0');
    ++i;
  }
  return i > start;
}

// A '*' width or precision: fmt takes it from an int argument within its
// bounds, where a larger one would ask for megabytes of padding.
bool int_arg(std::span<const Value> args, std::size_t& arg, int& n) {
  if (arg >= args.size()) return false;
  const Value& v = args[arg++];
  if (v.kind() == Value::Kind::int64 && v.as_int() >= -1000000 && v.as_int() <= 1000000) {
    n = static_cast<int>(v.as_int());
    return true;
  }
  if (v.kind() == Value::Kind::uint64 && v.as_uint() <= 1000000) {
    n = static_cast<int>(v.as_uint());
    return true;
  }
  return false;
}

// "[n]" at format[i]: an explicit argument index, counted from 1 as in fmt. A bad
// one spoils the directive but not the scan, which goes on after its ']'.
void arg_index(std::string_view format, std::size_t& i, std::size_t& arg, std::size_t nargs, bool& good,
               bool& reordered) {
  if (i >= format.size() || format[i] != '[') return;
  reordered = true;
  auto close = format.find(']', i);
  int n;
  std::size_t j = i + 1;
  if (close == std::string_view::npos || !parse_num(format, j, n) || j != close || n < 1 ||
      static_cast<std::size_t>(n) > nargs) {
    good = false;
    i = close == std::string_view::npos ? format.size() : close + 1;
    return;
  }
  arg = static_cast<std::size_t>(n - 1);
  i = close + 1;
}

// The flags, in any order; '-' overrides '0', since padding on the right with
// zeros would change a number.
void parse_flags(std::string_view format, std::size_t& i, Directive& f) {
  for (; i < format.size(); ++i) {
    char c = format[i];
    if (c == '#')
      f.sharp = true;
    else if (c == '0')
      f.zero = !f.minus;
    else if (c == '+')
      f.plus = true;
    else if (c == '-')
      f.minus = true, f.zero = false;
    else if (c == ' ')
      f.space = true;
    else
      break;
  }
}

}  // namespace

bool parse_directive(std::string_view format, std::size_t& i, std::span<const Value> args, ArgCursor& cur, Directive& f,
                     std::string& out) {
  parse_flags(format, i, f);
  bool good = true;
  arg_index(format, i, cur.next, args.size(), good, cur.reordered);
  if (i < format.size() && format[i] == '*') {
    ++i;
    f.has_width = int_arg(args, cur.next, f.width);
    if (!f.has_width) out += "%!(BADWIDTH)";
    // A negative '*' width pads on the right, as the '-' flag does.
    if (f.width < 0) f.width = -f.width, f.minus = true, f.zero = false;
  } else {
    f.has_width = parse_num(format, i, f.width);
  }
  if (i < format.size() && format[i] == '.') {
    ++i;
    arg_index(format, i, cur.next, args.size(), good, cur.reordered);
    if (i < format.size() && format[i] == '*') {
      ++i;
      f.has_prec = int_arg(args, cur.next, f.prec);
      if (f.prec < 0) f.has_prec = false, f.prec = 0;
      if (!f.has_prec) out += "%!(BADPREC)";
    } else {
      // A '.' alone is a precision of zero.
      parse_num(format, i, f.prec);
      f.has_prec = true;
    }
  }
  arg_index(format, i, cur.next, args.size(), good, cur.reordered);
  return good;
}

}  // namespace tmpl
