// Lexer: splits template text into text runs and the tokens of its actions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tmpl {

enum class TokenType {
  error,  // val holds the message
  boolean,
  char_punct,  // one printable ASCII character, such as ','
  char_constant,
  comment,
  complex,
  assign,
  declare,
  eof,
  field,
  identifier,
  left_delim,
  left_paren,
  number,
  pipe,
  raw_string,
  right_delim,
  right_paren,
  space,
  string,
  text,
  variable,
  // keywords
  keyword_block,
  keyword_break,
  keyword_continue,
  dot,
  keyword_define,
  keyword_else,
  keyword_end,
  keyword_if,
  keyword_nil,
  keyword_range,
  keyword_template,
  keyword_with,
};

struct Token {
  TokenType type;
  std::size_t pos;       // byte offset of the token in the input
  std::string_view val;  // the token's bytes (for errors: the message, in `message`)
  int line;              // line of the token's start, from 1
  std::string message;   // error text
};

// How a token is named in parse errors: "EOF", the message of an error token,
// "<keyword>", or the quoted value (cut after 10 bytes).
std::string describe(const Token& t);

// Lexes `input` with delimiters "{{" and "}}". The result ends with an eof or an error
// token; nothing follows an error.
std::vector<Token> lex(std::string_view input);

}  // namespace tmpl
