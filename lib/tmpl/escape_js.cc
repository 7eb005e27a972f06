#include "lib/tmpl/escape_js.h"

#include <cmath>

#include "lib/base/go_quote.h"
#include "lib/base/hex.h"
#include "lib/base/utf8.h"
#include "lib/tmpl/escape_funcs.h"
#include "lib/tmpl/format.h"

namespace tmpl::js {

namespace {

constexpr char upper_hex[] = "0123456789ABCDEF";

enum class Table { string, template_literal, regexp };

// The replacement of ASCII `c` in a JS string, template literal or regexp, or null.
// Quotes, '<', '>' and '&' are escaped in every table: the script may sit in an
// HTML attribute, where a quote ends it and '&' starts a character reference,
// or in a <script> element, where "</script" and "<!--" change what the HTML
// tokenizer does. '+' is escaped against a page read as UTF-7, where "+ADw-" is '<'; '/'
// so that "</" never appears. Hex escapes are used where a short form such as
// \" would be read differently by JSON or by an HTML attribute.
const char* replacement(Table t, unsigned char c) {
  static const char* const low[0x20] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\u0008", "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  if (c < 0x20) return low[c];
  switch (c) {
    case '"':
      return "\\u0022";
    case '&':
      return "\\u0026";
    case '\'':
      return "\\u0027";
    case '+':
      return "\\u002b";
    case '/':
      return "\\/";
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  // '`' ends a template literal and, in old Internet Explorer, an attribute
  // value; "${" opens a substitution. In a regexp every metacharacter is
  // escaped so that a value matches itself literally.
  if (t == Table::string || t == Table::template_literal) {
    if (c == '`') return "\\u0060";
    if (t == Table::template_literal) {
      if (c == '$') return "\\u0024";
      if (c == '{') return "\\u007b";
      if (c == '}') return "\\u007d";
    }
    return nullptr;
  }
  switch (c) {
    case '$':
      return "\\$";
    case '(':
      return "\\(";
    case ')':
      return "\\)";
    case '*':
      return "\\*";
    case '-':
      return "\\-";
    case '.':
      return "\\.";
    case '?':
      return "\\?";
    case '[':
      return "\\[";
    case ']':
      return "\\]";
    case '^':
      return "\\^";
    case '{':
      return "\\{";
    case '|':
      return "\\|";
    case '}':
      return "\\}";
    default:
      return nullptr;
  }
}

void replace(std::string_view s, Table t, std::string& out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* repl = nullptr;
    std::size_t width = 1;
    if (c < 0x80) {
      repl = replacement(t, c);
    } else {
      // U+2028 and U+2029 end a line in JS (before ES2019 also inside a string
      // literal), so they would end a string or turn the rest of a regexp into code.
      auto d = base::decode_utf8(s.substr(i));
      width = d.width;
      if (d.rune == 0x2028)
        repl = "\\u2028";
      else if (d.rune == 0x2029)
        repl = "\\u2029";
    }
    if (repl) {
      out.append(s, written, i - written);
      out += repl;
      written = i + width;
    }
    i += width;
  }
  out.append(s, written);
}

// A JSON string as Go's encoding/json writes it with HTML escaping on: '<', '>'
// and '&' as \u escapes so the text is safe inside a <script> element, U+2028 and
// U+2029 escaped for JS, and each invalid UTF-8 byte as U+FFFD.
void json_string(std::string_view s, std::string& out) {
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      out += '\\';
      switch (b) {
        case '\\':
        case '"':
          out += static_cast<char>(b);
          break;
        case '\n':
          out += 'n';
          break;
        case '\r':
          out += 'r';
          break;
        case '\t':
          out += 't';
          break;
        default:
          out += "u00";
          out += base::lower_hex_digits[b >> 4];
          out += base::lower_hex_digits[b & 0xF];
      }
      start = ++i;
      continue;
    }
    auto d = base::decode_utf8(s.substr(i));
    if ((d.rune == base::replacement_char && d.width == 1) || d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s, start, i - start);
      out += d.rune == 0x2028 ? "\\u2028" : d.rune == 0x2029 ? "\\u2029" : "\\ufffd";
      start = i + d.width;
    }
    i += d.width;
  }
  out.append(s, start);
  out += '"';
}

// Go's encoding/json number form: plain decimals in [1e-6, 1e21), the exponent
// form outside, the ECMAScript Number-to-String thresholds.
void json_float(double f, std::string& out) {
  double a = std::fabs(f);
  char verb = a != 0 && (a < 1e-6 || a >= 1e21) ? 'e' : 'f';
  std::string num;
  append_float(num, f, verb, -1);
  std::size_t n = num.size();
  // e-09 reads better as e-9, as the JSON encoder writes it.
  if (verb == 'e' && n >= 4 && num[n - 4] == 'e' && num[n - 3] == '-' && num[n - 2] == '0') num.erase(n - 2, 1);
  out += num;
}

}  // namespace

bool is_ident_part(char32_t r) noexcept {
  return r == '$' || r == '_' || (r >= '0' && r <= '9') || (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z');
}

// The js built-in of text/template: '=' is escaped too, and non-printable runes
// as \uXXXX, so the result is safe in a quoted attribute and readable in a
// string of any JS context.
void escape_builtin(std::string_view s, std::string& out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    bool special =
        c < ' ' || c >= 0x80 || c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '&' || c == '=';
    if (!special) {
      ++i;
      continue;
    }
    out.append(s, written, i - written);
    std::size_t width = 1;
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
          out += "\\u003C";
          break;
        case '>':
          out += "\\u003E";
          break;
        case '&':
          out += "\\u0026";
          break;
        case '=':
          out += "\\u003D";
          break;
        default:
          out += "\\u00";
          out += upper_hex[c >> 4];
          out += upper_hex[c & 0xF];
      }
    } else {
      auto d = base::decode_utf8(s.substr(i));
      width = d.width;
      if (base::is_print(d.rune)) {
        out.append(s, i, width);
      } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(d.rune));
        out += buf;
      }
    }
    i += width;
    written = i;
  }
  out.append(s, written);
}

void escape_string(std::string_view s, std::string& out) { replace(s, Table::string, out); }

void escape_template_literal(std::string_view s, std::string& out) { replace(s, Table::template_literal, out); }

void escape_regexp(std::string_view s, std::string& out) {
  // An empty value would turn "/{{.}}/" into "//", a line comment.
  if (s.empty()) {
    out += "(?:)";
    return;
  }
  replace(s, Table::regexp, out);
}

void escape_value(std::span<const Value> args, std::string& out) {
  std::string b, error;
  bool ok;
  if (args.size() == 1) {
    ok = tmpl::append_json(b, args[0], error);
  } else {
    std::string s;
    append_sprint(s, args);
    json_string(s, b);
    ok = true;
  }
  // A value JSON cannot hold becomes null, with the reason in a comment whose
  // "*/" is broken so that the error text cannot end it.
  if (!ok) {
    out += " /* ";
    for (std::size_t i = 0; i < error.size(); ++i) {
      out += error[i];
      if (error[i] == '*' && i + 1 < error.size() && error[i + 1] == '/') out += ' ';
    }
    out += " */null ";
    return;
  }
  // Spaces keep a number or a name from running into a word beside it: with 1,
  // "{{.}}in x" would read "1in x" and "typeof{{.}}" "typeof1".
  bool pad = is_ident_part(base::decode_utf8(b).rune) || is_ident_part(base::decode_last_utf8(b).rune);
  if (pad) out += ' ';
  out += b;  // the JSON form already escapes U+2028 and U+2029
  if (pad) out += ' ';
}

}  // namespace tmpl::js

namespace tmpl {

bool append_json(std::string& out, const Value& v, std::string& error) {
  switch (v.kind()) {
    case Value::Kind::nil:
      out += "null";
      return true;
    case Value::Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      return true;
    case Value::Kind::int64:
      out += std::to_string(v.as_int());
      return true;
    case Value::Kind::uint64:
      out += std::to_string(v.as_uint());
      return true;
    case Value::Kind::float64:
      if (!std::isfinite(v.as_float())) {
        error = "json: unsupported value: ";
        append_float(error, v.as_float(), 'g', -1);
        return false;
      }
      js::json_float(v.as_float(), out);
      return true;
    case Value::Kind::text:
      js::json_string(v.as_text(), out);
      return true;
    case Value::Kind::list: {
      if (v.nil_storage()) {
        out += "null";
        return true;
      }
      out += '[';
      for (std::size_t i = 0; i < v.as_list().size(); ++i) {
        if (i > 0) out += ',';
        if (!append_json(out, v.as_list()[i], error)) return false;
      }
      out += ']';
      return true;
    }
    case Value::Kind::map:
    case Value::Kind::structure: {
      bool is_map = v.kind() == Value::Kind::map;
      if (is_map && v.nil_storage()) {
        out += "null";
        return true;
      }
      out += '{';
      std::size_t n = is_map ? v.as_map().size() : v.fields().size();
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        js::json_string(is_map ? v.as_map()[i].key.as_text() : v.struct_type().fields[i], out);
        out += ':';
        if (!append_json(out, is_map ? v.as_map()[i].value : v.fields()[i], error)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace tmpl
