// fmt.Sprintf for template values.
#include <cstdint>
#include <string>
#include <utility>

#include "lib/base/go_quote.h"
#include "lib/base/utf8.h"
#include "lib/tmpl/format.h"
#include "lib/tmpl/printf_directive.h"

namespace tmpl {

namespace {

std::size_t rune_count(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) s.remove_prefix(std::max<std::size_t>(1, base::decode_utf8(s).width)), ++n;
  return n;
}

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void pad(std::string_view s, const Directive& f) {
    std::size_t n = rune_count(s);
    if (!f.has_width || static_cast<std::size_t>(f.width) <= n) {
      out_ += s;
      return;
    }
    std::string padding(static_cast<std::size_t>(f.width) - n, f.zero && !f.minus ? '0' : ' ');
    if (f.minus) {
      out_ += s;
      out_ += std::string(padding.size(), ' ');
    } else {
      out_ += padding;
      out_ += s;
    }
  }

  void bad_verb(const Value& v, const Directive& f) {
    out_ += "%!";
    out_ += f.verb;
    out_ += '(';
    if (v.is_nil()) {
      out_ += "<nil>";
    } else {
      out_ += type_name(v);
      out_ += '=';
      Directive as_v = f;  // fmt keeps the flags, width and precision
      as_v.verb = 'v';
      print(v, as_v);
    }
    out_ += ')';
  }

  void integer(std::uint64_t magnitude, bool negative, Directive f) {
    const char* digits = f.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    unsigned base = 10;
    switch (f.verb) {
      case 'b':
        base = 2;
        break;
      case 'o':
      case 'O':
        base = 8;
        break;
      case 'x':
      case 'X':
        base = 16;
        break;
      default:
        break;
    }
    std::string num;
    if (magnitude == 0 && !(f.has_prec && f.prec == 0)) num = "0";
    for (std::uint64_t m = magnitude; m != 0; m /= base) num.insert(num.begin(), digits[m % base]);
    int prec = f.has_prec ? f.prec : 1;
    if (!f.has_prec && f.zero && f.has_width && !f.minus) {
      prec = f.width;
      if (negative || f.plus || f.space) --prec;
      f.zero = false;
    }
    if (static_cast<int>(num.size()) < prec) num.insert(0, static_cast<std::size_t>(prec) - num.size(), '0');
    if (f.sharp) {
      if (base == 16)
        num.insert(0, f.verb == 'X' ? "0X" : "0x");
      else if (base == 8 && num[0] != '0')
        num.insert(0, "0");
      else if (base == 2)
        num.insert(0, "0b");
    }
    if (f.verb == 'O') num.insert(0, "0o");
    if (negative)
      num.insert(num.begin(), '-');
    else if (f.plus)
      num.insert(num.begin(), '+');
    else if (f.space)
      num.insert(num.begin(), ' ');
    if (f.has_prec) f.zero = false;
    pad(num, f);
  }

  void rune_verb(std::uint64_t r, const Directive& f) {
    char32_t c = r > 0x10FFFF ? base::replacement_char : static_cast<char32_t>(r);
    std::string s;
    if (f.verb == 'c') {
      base::append_utf8(s, c);
    } else if (f.verb == 'q') {
      base::append_go_quoted_rune(s, c);
    } else {  // U
      char buf[24];
      std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(r));
      s = buf;
      if (f.sharp && r <= 0x10FFFF && base::is_print(c)) {
        s += " '";
        base::append_utf8(s, c);
        s += "'";
      }
    }
    pad(s, f);
  }

  void int_value(const Value& v, const Directive& f) {
    bool negative = v.kind() == Value::Kind::int64 && v.as_int() < 0;
    std::uint64_t m = v.kind() == Value::Kind::int64 ? (negative ? 0 - static_cast<std::uint64_t>(v.as_int())
                                                                 : static_cast<std::uint64_t>(v.as_int()))
                                                     : v.as_uint();
    if (f.verb == 'v' && f.sharp_v && v.kind() == Value::Kind::uint64) {  // Go syntax of an unsigned: 0x4
      Directive g = f;
      g.verb = 'x';
      g.sharp = true;
      integer(m, false, g);
      return;
    }
    switch (f.verb) {
      case 'v':
      case 'd':
      case 'b':
      case 'o':
      case 'O':
      case 'x':
      case 'X': {
        Directive g = f;
        if (g.verb == 'v') g.verb = 'd';
        integer(m, negative, g);
        return;
      }
      case 'c':
      case 'q':
      case 'U':
        rune_verb(negative ? 0x110000 : m, f);
        return;
      default:
        bad_verb(v, f);
    }
  }

  void float_value(double x, const Directive& f, const Value& v) {
    char verb = f.verb;
    int prec = -1;
    switch (verb) {
      case 'v':
        verb = 'g';
        break;
      case 'g':
      case 'G':
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
        prec = 6;
        break;
      default:
        bad_verb(v, f);
        return;
    }
    if (f.has_prec) prec = f.prec;
    std::string num;
    append_float(num, x, verb == 'F' ? 'f' : verb, prec);
    if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
    if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
    Directive g = f;
    if (num[1] == 'I' || num[1] == 'N') {
      g.zero = false;
      if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
      pad(num, g);
      return;
    }
    if (f.plus || num[0] != '+') {
      if (f.zero && f.has_width && !f.minus && f.width > static_cast<int>(num.size())) {
        out_ += num[0];
        out_ += std::string(static_cast<std::size_t>(f.width) - num.size(), '0');
        out_ += num.substr(1);
        return;
      }
      pad(num, g);
      return;
    }
    pad(std::string_view(num).substr(1), g);
  }

  void text_value(const Value& v, const Directive& f) {
    std::string_view s = v.as_text();
    switch (f.verb) {
      case 'v':
      case 's': {
        if (f.has_prec) {
          std::size_t n = 0;
          for (int i = 0; i < f.prec && n < s.size(); ++i)
            n += std::max<std::size_t>(1, base::decode_utf8(s.substr(n)).width);
          s = s.substr(0, n);
        }
        if (f.sharp_v)
          pad(base::go_quoted(s), f);
        else
          pad(s, f);
        return;
      }
      case 'q':
        pad(base::go_quoted(s), f);
        return;
      case 'x':
      case 'X': {
        const char* digits = f.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        std::size_t n = f.has_prec ? std::min<std::size_t>(s.size(), static_cast<std::size_t>(f.prec)) : s.size();
        std::string hex;
        for (std::size_t i = 0; i < n; ++i) {
          if (f.space && i > 0) hex += ' ';
          if (f.sharp && (f.space || i == 0)) hex += f.verb == 'X' ? "0X" : "0x";
          auto b = static_cast<unsigned char>(s[i]);
          hex += digits[b >> 4];
          hex += digits[b & 0xF];
        }
        pad(hex, f);
        return;
      }
      default:
        bad_verb(v, f);
    }
  }

  // `depth` counts the containers around `v`: a nil inside one is an empty interface,
  // which every verb prints as "<nil>".
  void print(const Value& v, const Directive& f, int depth = 0) {
    if (f.verb == 'T') {
      pad(type_name(v), f);
      return;
    }
    switch (v.kind()) {
      case Value::Kind::nil:
        if (depth > 0)
          out_ += f.sharp_v ? "interface {}(nil)" : "<nil>";
        else if (f.verb == 'v')
          pad("<nil>", f);
        else
          bad_verb(v, f);
        return;
      case Value::Kind::boolean:
        if (f.verb == 'v' || f.verb == 't')
          pad(v.as_bool() ? "true" : "false", f);
        else
          bad_verb(v, f);
        return;
      case Value::Kind::int64:
      case Value::Kind::uint64:
        int_value(v, f);
        return;
      case Value::Kind::float64:
        float_value(v.as_float(), f, v);
        return;
      case Value::Kind::text:
        text_value(v, f);
        return;
      case Value::Kind::list:
      case Value::Kind::map:
      case Value::Kind::structure:
        container(v, f, depth + 1);
        return;
    }
  }

  // A list as [a b], a map as map[k:v], a struct as {a b} or, with %+v, {A:a B:b};
  // %#v writes Go syntax: []string{"a", "b"}, map[string]interface {}{"k":1},
  // router.T{A:"a"}, and []string(nil) for a nil list.
  void container(const Value& v, const Directive& f, int depth) {
    bool is_map = v.kind() == Value::Kind::map, is_struct = v.kind() == Value::Kind::structure;
    if (f.sharp_v) {
      out_ += type_name(v);
      if (!is_struct && v.nil_storage()) {
        out_ += "(nil)";
        return;
      }
      out_ += '{';
    } else {
      out_ += is_map ? "map[" : is_struct ? "{" : "[";
    }
    std::size_t n = is_map ? v.as_map().size() : v.as_list().size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out_ += f.sharp_v ? ", " : " ";
      if (is_map) {
        print(v.as_map()[i].key, f, depth);
        out_ += ':';
        print(v.as_map()[i].value, f, depth);
        continue;
      }
      if (is_struct && (f.plus_v || f.sharp_v)) {
        out_ += v.struct_type().fields[i];
        out_ += ':';
      }
      print(v.as_list()[i], f, depth);
    }
    out_ += f.sharp_v || is_struct ? '}' : ']';
  }

 private:
  std::string& out_;
};

// What fmt prints for the verb of one directive, the argument it takes, or the
// complaint it writes in place of one.
void print_directive(Printer& p, std::string& out, std::string_view verb_text, char32_t verb, Directive f,
                     std::span<const Value> args, ArgCursor& cur, bool good) {
  if (!good) {
    out += "%!" + std::string(verb_text) + "(BADINDEX)";
  } else if (cur.next >= args.size()) {
    out += "%!" + std::string(verb_text) + "(MISSING)";
  } else if (verb >= 0x80) {
    out += "%!" + std::string(verb_text) + "(" + type_name(args[cur.next]) + "=";
    append_print(out, args[cur.next]);
    out += ")";
    ++cur.next;
  } else {
    if (f.verb == 'v') {
      f.sharp_v = std::exchange(f.sharp, false);
      f.plus_v = std::exchange(f.plus, false);
    }
    p.print(args[cur.next++], f);
  }
}

// fmt reports the arguments no directive used, unless an explicit index was
// used anywhere: then it cannot tell an unused argument from a skipped one.
void append_extra(std::string& out, std::span<const Value> args, const ArgCursor& cur) {
  if (cur.reordered || cur.next >= args.size()) return;
  out += "%!(EXTRA ";
  for (std::size_t j = cur.next; j < args.size(); ++j) {
    if (j > cur.next) out += ", ";
    if (args[j].is_nil()) {
      out += "<nil>";
    } else {
      out += type_name(args[j]);
      out += '=';
      append_print(out, args[j]);
    }
  }
  out += ')';
}

}  // namespace

void append_sprintf(std::string& out, std::string_view format, std::span<const Value> args) {
  Printer p(out);
  ArgCursor cur;
  std::size_t i = 0;
  while (i < format.size()) {
    auto pct = format.find('%', i);
    if (pct == std::string_view::npos) pct = format.size();
    out += format.substr(i, pct - i);
    if (pct >= format.size()) break;
    i = pct + 1;
    Directive f;
    bool good = parse_directive(format, i, args, cur, f, out);
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    auto verb = base::decode_utf8(format.substr(i));
    i += verb.width;
    if (verb.rune == '%') {
      out += '%';
      continue;
    }
    std::string verb_text;
    base::append_utf8(verb_text, verb.rune);
    f.verb = verb.rune < 0x80 ? static_cast<char>(verb.rune) : '?';
    print_directive(p, out, verb_text, verb.rune, f, args, cur, good);
  }
  append_extra(out, args, cur);
}

}  // namespace tmpl
