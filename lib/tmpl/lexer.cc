#include "lib/tmpl/lexer.h"

#include <algorithm>
#include <cstdio>

#include "lib/base/go_quote.h"
#include "lib/base/utf8.h"
#include "lib/tmpl/identifier_rune.h"
#include "lib/tmpl/number_scan.h"

namespace tmpl {

namespace {

constexpr std::string_view left_delim = "{{";
constexpr std::string_view right_delim = "}}";
constexpr std::string_view left_comment = "/*";
constexpr std::string_view right_comment = "*/";
constexpr std::size_t trim_marker_len = 2;  // the marker and its space

// Space inside an action as Go's lexer has it: space, tab, CR and LF, not form feed.
bool is_action_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool has_left_trim_marker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && is_action_space(s[1]); }
bool has_right_trim_marker(std::string_view s) { return s.size() >= 2 && is_action_space(s[0]) && s[1] == '-'; }

TokenType keyword(std::string_view word) {
  static constexpr std::pair<std::string_view, TokenType> keywords[] = {
      {"block", TokenType::keyword_block},
      {"break", TokenType::keyword_break},
      {"continue", TokenType::keyword_continue},
      {"define", TokenType::keyword_define},
      {"else", TokenType::keyword_else},
      {"end", TokenType::keyword_end},
      {"if", TokenType::keyword_if},
      {"range", TokenType::keyword_range},
      {"nil", TokenType::keyword_nil},
      {"template", TokenType::keyword_template},
      {"with", TokenType::keyword_with},
  };
  for (const auto& [name, type] : keywords)
    if (name == word) return type;
  return TokenType::identifier;
}

// Go's %#U form of a rune: U+0041 'A'.
std::string rune_name(char32_t r) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string s = buf;
  if (base::is_print(r)) {
    s += " '";
    base::append_utf8(s, r);
    s += "'";
  }
  return s;
}

class Lexer {
 public:
  explicit Lexer(std::string_view input) : in_(input) {}

  std::vector<Token> run() {
    bool inside = false;
    while (true) {
      bool ok = inside ? lex_inside_action(inside) : lex_text(inside);
      if (!ok || done_) break;
    }
    return std::move(tokens_);
  }

 private:
  // The rune at pos_ (0 at the end) and its size.
  base::DecodedRune peek() const {
    if (pos_ >= in_.size()) return {0, 0};
    return base::decode_utf8(in_.substr(pos_));
  }
  std::string_view rest() const { return in_.substr(pos_); }

  void emit(TokenType type) {
    auto val = in_.substr(start_, pos_ - start_);
    tokens_.push_back(Token{type, start_, val, start_line_, {}});
    line_ += static_cast<int>(std::count(val.begin(), val.end(), '\n'));
    start_ = pos_;
    start_line_ = line_;
  }
  void ignore() {
    line_ += static_cast<int>(std::count(in_.begin() + start_, in_.begin() + pos_, '\n'));
    start_ = pos_;
    start_line_ = line_;
  }
  bool fail(std::string message) {
    tokens_.push_back(Token{TokenType::error, start_, {}, start_line_, std::move(message)});
    return false;
  }

  bool at_right_delim(bool& trim) const {
    auto r = rest();
    trim = false;
    if (has_right_trim_marker(r) && r.substr(trim_marker_len).starts_with(right_delim)) return trim = true;
    return r.starts_with(right_delim);
  }

  bool lex_text(bool& inside) {
    auto x = rest().find(left_delim);
    if (x == std::string_view::npos) {
      pos_ = in_.size();
      if (pos_ > start_) emit(TokenType::text);
      emit(TokenType::eof);
      done_ = true;
      return true;
    }
    std::size_t delim = pos_ + x;
    std::size_t text_end = delim;
    if (has_left_trim_marker(in_.substr(delim + left_delim.size())))
      while (text_end > start_ && is_action_space(in_[text_end - 1])) --text_end;
    pos_ = text_end;
    if (pos_ > start_) emit(TokenType::text);
    pos_ = delim;
    ignore();
    return lex_left_delim(inside);
  }

  bool lex_left_delim(bool& inside) {
    pos_ += left_delim.size();
    bool trim = has_left_trim_marker(rest());
    std::size_t after_marker = trim ? trim_marker_len : 0;
    if (in_.substr(pos_ + after_marker).starts_with(left_comment)) {
      pos_ += after_marker;
      ignore();
      return lex_comment();
    }
    emit(TokenType::left_delim);
    pos_ += after_marker;
    ignore();
    paren_depth_ = 0;
    inside = true;
    return true;
  }

  bool lex_comment() {
    pos_ += left_comment.size();
    auto i = rest().find(right_comment);
    if (i == std::string_view::npos) return fail("unclosed comment");
    pos_ += i + right_comment.size();
    bool trim;
    if (!at_right_delim(trim)) return fail("comment ends before closing delimiter");
    if (trim) pos_ += trim_marker_len;
    pos_ += right_delim.size();
    if (trim) skip_leading_space();
    ignore();
    return true;
  }

  void skip_leading_space() {
    while (pos_ < in_.size() && is_action_space(in_[pos_])) ++pos_;
  }

  bool lex_right_delim(bool& inside) {
    bool trim = has_right_trim_marker(rest());
    if (trim) {
      pos_ += trim_marker_len;
      ignore();
    }
    pos_ += right_delim.size();
    emit(TokenType::right_delim);
    if (trim) {
      skip_leading_space();
      ignore();
    }
    inside = false;
    return true;
  }

  bool lex_inside_action(bool& inside) {
    bool trim;
    if (at_right_delim(trim)) {
      if (paren_depth_ == 0) return lex_right_delim(inside);
      return fail("unclosed left paren");
    }
    base::DecodedRune d = peek();
    if (d.width == 0) return fail("unclosed action");
    char32_t r = d.rune;
    if (r < 0x80 && is_action_space(static_cast<char>(r))) return lex_space(inside);
    pos_ += d.width;
    switch (r) {
      case '=':
        emit(TokenType::assign);
        return true;
      case ':':
        if (pos_ >= in_.size() || in_[pos_] != '=') return fail("expected :=");
        ++pos_;
        emit(TokenType::declare);
        return true;
      case '|':
        emit(TokenType::pipe);
        return true;
      case '"':
        return lex_quote();
      case '`':
        return lex_raw_quote();
      case '$':
        return lex_variable();
      case '\'':
        return lex_char();
      case '(':
        emit(TokenType::left_paren);
        ++paren_depth_;
        return true;
      case ')':
        emit(TokenType::right_paren);
        if (--paren_depth_ < 0) return fail("unexpected right paren " + rune_name(r));
        return true;
      default:
        break;
    }
    if (r == '.' && pos_ < in_.size() && (in_[pos_] < '0' || in_[pos_] > '9'))
      return lex_field_or_variable(TokenType::field);
    if (r == '.' || r == '+' || r == '-' || (r >= '0' && r <= '9')) {
      pos_ = start_;
      return lex_number();
    }
    if (is_identifier_rune(r)) {
      pos_ = start_;
      return lex_identifier();
    }
    if (r < 0x80 && r >= 0x20 && r < 0x7F) {
      emit(TokenType::char_punct);
      return true;
    }
    return fail("unrecognized character in action: " + rune_name(r));
  }

  bool lex_space(bool& inside) {
    std::size_t spaces = 0;
    while (pos_ < in_.size() && is_action_space(in_[pos_])) ++pos_, ++spaces;
    // " -}}" ends the action: the space before the marker belongs to the delimiter.
    if (has_right_trim_marker(in_.substr(pos_ - 1)) &&
        in_.substr(pos_ - 1 + trim_marker_len).starts_with(right_delim)) {
      --pos_;
      if (spaces == 1) return lex_right_delim(inside);
    }
    emit(TokenType::space);
    return true;
  }

  void eat_alnum() {
    while (true) {
      base::DecodedRune d = peek();
      if (d.width == 0 || !is_identifier_rune(d.rune)) break;
      pos_ += d.width;
    }
  }

  bool at_terminator() const {
    if (pos_ >= in_.size()) return true;
    char c = in_[pos_];
    if (is_action_space(c)) return true;
    switch (c) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
      default:
        break;
    }
    return rest().starts_with(right_delim);
  }

  bool bad_character() { return fail("bad character " + rune_name(peek().rune)); }

  bool lex_identifier() {
    eat_alnum();
    if (!at_terminator()) return bad_character();
    auto word = in_.substr(start_, pos_ - start_);
    TokenType type = keyword(word);
    if (type == TokenType::identifier && (word == "true" || word == "false")) type = TokenType::boolean;
    emit(type);
    return true;
  }

  bool lex_variable() {
    if (at_terminator()) {
      emit(TokenType::variable);
      return true;
    }
    return lex_field_or_variable(TokenType::variable);
  }

  bool lex_field_or_variable(TokenType type) {
    if (at_terminator()) {
      emit(type == TokenType::variable ? TokenType::variable : TokenType::dot);
      return true;
    }
    eat_alnum();
    if (!at_terminator()) return bad_character();
    emit(type);
    return true;
  }

  bool lex_delimited(char quote, const char* unterminated, TokenType type) {
    while (true) {
      if (pos_ >= in_.size()) return fail(unterminated);
      char c = in_[pos_++];
      if (c == '\\') {
        if (pos_ >= in_.size() || in_[pos_] == '\n') return fail(unterminated);
        ++pos_;
      } else if (c == '\n') {
        return fail(unterminated);
      } else if (c == quote) {
        break;
      }
    }
    emit(type);
    return true;
  }

  bool lex_char() { return lex_delimited('\'', "unterminated character constant", TokenType::char_constant); }
  bool lex_quote() { return lex_delimited('"', "unterminated quoted string", TokenType::string); }

  bool lex_raw_quote() {
    auto i = rest().find('`');
    if (i == std::string_view::npos) return fail("unterminated raw quoted string");
    pos_ += i + 1;
    emit(TokenType::raw_string);
    return true;
  }

  bool scan_number() {
    NumberScan n = tmpl::scan_number(in_, pos_);
    pos_ = n.end;
    return n.ok;
  }

  bool lex_number() {
    auto bad = [&] { return fail("bad number syntax: " + base::go_quoted(in_.substr(start_, pos_ - start_))); };
    if (!scan_number()) return bad();
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) {
      if (!scan_number() || in_[pos_ - 1] != 'i') return bad();
      emit(TokenType::complex);
    } else {
      emit(TokenType::number);
    }
    return true;
  }

  std::string_view in_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0, start_ = 0;
  int line_ = 1, start_line_ = 1;
  int paren_depth_ = 0;
  bool done_ = false;
};

}  // namespace

std::vector<Token> lex(std::string_view input) { return Lexer(input).run(); }

std::string describe(const Token& t) {
  switch (t.type) {
    case TokenType::eof:
      return "EOF";
    case TokenType::error:
      return t.message;
    default:
      break;
  }
  if (t.type >= TokenType::keyword_block) return "<" + std::string(t.val) + ">";
  if (t.val.size() > 10) {
    // Go's %.10q: the first ten runes, quoted, then "...".
    std::string_view cut = t.val;
    std::size_t n = 0, runes = 0;
    while (n < cut.size() && runes < 10) n += std::max<std::size_t>(1, base::decode_utf8(cut.substr(n)).width), ++runes;
    return base::go_quoted(cut.substr(0, n)) + "...";
  }
  return base::go_quoted(t.val);
}

}  // namespace tmpl
