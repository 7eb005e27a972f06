#include "lib/tmpl/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tmpl {

namespace {

struct Digits {
  // Significant digits, no leading zeros ("0" for zero): a double has at most 17.
  char buf[24] = {};
  std::size_t nd = 0;
  int dp = 0;  // decimal point position: value = 0.d * 10^dp
  bool neg = false;

  std::string_view d() const { return {buf, nd}; }
};

// The digits of `f` (finite, not zero, below 9e7 in magnitude) when it has at most
// eight decimals, as a page's coordinates have, found without the general search:
// with k digits after the point, the decimal c / 10^k reads back as `f` exactly when
// the division in doubles gives `f` (c and 10^k are exact, the quotient correctly
// rounded). The integers that read back at one k form a run around f * 10^k, and
// f * 10^k is within one of its true value, so c - 2 ... c + 2 around its rounding
// hold one of them if any. The fewest decimals with one integer give the shortest
// digits; two or more at that k leave the choice of the closest to the general search.
bool shortest_few_decimals(double f, Digits& g) {
  static constexpr double pow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  const double a = std::fabs(f);
  if (!(a > 0 && a < 9e7)) return false;
  for (int k = 0; k <= 8; ++k) {
    const double p = pow10[k];
    const double x = a * p;
    const auto m = static_cast<std::int64_t>(x + 0.5);
    // An integer that reads back lies within half a unit of `f`'s last place, scaled,
    // of the true product, and x within a rounding of it: an m further away than
    // eight times that says there is none, without a division.
    if (std::fabs(x - static_cast<double>(m)) > x * 0x1p-50) continue;
    std::int64_t hit = 0;
    int hits = 0;
    for (std::int64_t c = m - 2; c <= m + 2; ++c)
      if (c > 0 && static_cast<double>(c) / p == a) hit = c, ++hits;
    if (hits == 0) continue;
    const std::int64_t next = hit == m + 2 ? m + 3 : hit == m - 2 ? m - 3 : 0;
    if (hits > 1 || (next > 0 && static_cast<double>(next) / p == a)) return false;
    char digits[24] = {};
    auto end = std::to_chars(digits, digits + sizeof digits, hit).ptr;
    const int len = static_cast<int>(end - digits);
    while (end[-1] == '0') --end;
    g.neg = f < 0;
    g.nd = static_cast<std::size_t>(end - digits);
    std::copy(digits, end, g.buf);
    g.dp = len - k;
    return true;
  }
  return false;
}

// The shortest digits that read back as `f` (finite), without allocating: every
// printed coordinate and number of a page comes through here.
Digits shortest(double f) {
  Digits g;
  if (shortest_few_decimals(f, g)) return g;
  char text[64];
  auto r = std::to_chars(text, text + sizeof text, f, std::chars_format::scientific);
  std::string_view s(text, static_cast<std::size_t>(r.ptr - text));
  if (!s.empty() && s[0] == '-') g.neg = true, s.remove_prefix(1);
  auto e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.' && g.nd < sizeof g.buf) g.buf[g.nd++] = c;
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  g.dp = exp + 1;
  if (g.d() == "0") g.dp = 1;
  return g;
}

void append_exp(std::string& out, int exp, char letter) {
  out += letter;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// %e with `prec` digits after the point, from shortest digits.
void fmt_e(std::string& out, const Digits& g, int prec, char letter) {
  if (g.neg) out += '-';
  out += g.d()[0];
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) out += i < static_cast<int>(g.d().size()) ? g.d()[i] : '0';
  }
  int exp = g.d() == "0" ? 0 : g.dp - 1;
  append_exp(out, exp, letter);
}

// %f with `prec` digits after the point, from shortest digits.
void fmt_f(std::string& out, const Digits& g, int prec) {
  // Sized first and written in place: a page prints its coordinates through here.
  const std::string_view d = g.d();
  const int nd = static_cast<int>(d.size());
  const std::size_t whole = g.dp > 0 ? static_cast<std::size_t>(g.dp) : 1;
  const std::size_t at = out.size();
  out.resize(at + (g.neg ? 1 : 0) + whole + (prec > 0 ? 1 + static_cast<std::size_t>(prec) : 0), '0');
  char* p = out.data() + at;
  if (g.neg) *p++ = '-';
  if (g.dp > 0) {
    for (int i = 0; i < g.dp && i < nd; ++i) p[i] = d[i];
  }
  p += whole;
  if (prec > 0) {
    *p++ = '.';
    for (int i = 0; i < prec; ++i) {
      const int j = g.dp + i;
      if (j >= 0 && j < nd) p[i] = d[j];
    }
  }
}

void append_fixed_precision(std::string& out, double f, char verb, int prec) {
  char pattern[8] = {'%', '.', '*', verb, '\0'};
  if (verb == 'g' || verb == 'G') prec = prec == 0 ? 1 : prec;
  int n = std::snprintf(nullptr, 0, pattern, prec, f);
  std::string buf(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(buf.data(), buf.size(), pattern, prec, f);
  buf.resize(static_cast<std::size_t>(n));
  out += buf;
}

}  // namespace

void append_float(std::string& out, double f, char verb, int prec) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (prec >= 0) {
    append_fixed_precision(out, f, verb, prec);
    return;
  }
  Digits g = shortest(f);
  int nd = static_cast<int>(g.d().size());
  switch (verb) {
    case 'e':
    case 'E':
      fmt_e(out, g, nd - 1, verb);
      return;
    case 'f':
    case 'F':
      fmt_f(out, g, std::max(nd - g.dp, 0));
      return;
    default: {
      int exp = g.dp - 1;
      if (g.d() == "0") exp = 0;
      if (exp < -4 || exp >= 6)
        fmt_e(out, g, nd - 1, verb == 'G' ? 'E' : 'e');
      else
        fmt_f(out, g, std::max(nd - g.dp, 0));
    }
  }
}

std::string type_name(const Value& v) {
  if (v.type()) return std::string(v.type()->name);
  switch (v.kind()) {
    case Value::Kind::nil:
      return "<nil>";
    case Value::Kind::boolean:
      return "bool";
    case Value::Kind::int64:
      return "int";
    case Value::Kind::uint64:
      return "uint64";
    case Value::Kind::float64:
      return "float64";
    case Value::Kind::text:
      return "string";
    case Value::Kind::list:
      return "[]interface {}";
    case Value::Kind::map:
      return "map[string]interface {}";
    case Value::Kind::structure:
      break;  // a struct always has its type
  }
  return "?";
}

void append_print(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::nil:
      out += "<nil>";
      return;
    case Value::Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::int64:
      out += std::to_string(v.as_int());
      return;
    case Value::Kind::uint64:
      out += std::to_string(v.as_uint());
      return;
    case Value::Kind::float64:
      append_float(out, v.as_float(), 'g', -1);
      return;
    case Value::Kind::text:
      out += v.as_text();
      return;
    case Value::Kind::list:
    case Value::Kind::structure: {
      bool list = v.kind() == Value::Kind::list;
      out += list ? '[' : '{';
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out += ' ';
        first = false;
        append_print(out, e);
      }
      out += list ? ']' : '}';
      return;
    }
    case Value::Kind::map: {
      out += "map[";
      bool first = true;
      for (const auto& e : v.as_map()) {
        if (!first) out += ' ';
        first = false;
        out += e.key.as_text();
        out += ':';
        append_print(out, e.value);
      }
      out += ']';
      return;
    }
  }
}

void append_sprint(std::string& out, std::span<const Value> args) {
  bool prev_text = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool is_text = args[i].kind() == Value::Kind::text;
    if (i > 0 && !is_text && !prev_text) out += ' ';
    append_print(out, args[i]);
    prev_text = is_text;
  }
}

void append_sprintln(std::string& out, std::span<const Value> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    append_print(out, args[i]);
  }
  out += '\n';
}

}  // namespace tmpl
