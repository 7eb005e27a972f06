// Parser state: the token stream, scopes and limits of one parse (internal to the parser).
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tmpl/lexer.h"
#include "lib/tmpl/node.h"

namespace tmpl {

// What text_or_action found: a node, or the {{end}} / {{else}} that closes a list.
struct Item {
  enum Kind { node, end, else_ } kind = node;
  Node n;
};

class Parser {
 public:
  Parser(const std::string& name, std::shared_ptr<const std::string> source)
      : name_(name), source_(std::move(source)), tokens_(lex(*source_)) {}

  // Parses the whole text into `set`; false with error() set on failure.
  bool run(TreeSet& set);

  const std::string& error() const { return error_; }

 private:
  // Token access; the parser never reads past the eof or error token.
  const Token& peek() {
    std::size_t i = std::min(idx_, tokens_.size() - 1);
    furthest_ = std::max(furthest_, i);
    return tokens_[i];
  }
  const Token& next() {
    const Token& t = peek();
    ++idx_;
    return t;
  }
  const Token& next_non_space() {
    while (peek().type == TokenType::space) next();
    return next();
  }
  const Token& peek_non_space() {
    while (peek().type == TokenType::space) next();
    return peek();
  }

  bool fail(const std::string& message);
  bool unexpected(const Token& t, std::string_view context);
  bool expect(TokenType type, std::string_view context, const Token** out = nullptr);
  bool enter();
  std::unique_ptr<Tree> new_tree(std::string name);
  // Adds a parsed tree to the set: an empty one never replaces another.
  bool add(std::unique_ptr<Tree> tree);
  bool parse_template_name(const Token& t, std::string_view context, std::string& name);

  // A "define" or "block" body: a list ended by {{end}}, with its own variables.
  bool parse_body(const std::string& name, std::string_view context);
  bool parse_definition();
  bool item_list(std::vector<Node>& list, Item& closer);
  bool text_or_action(Item& item);
  bool action(Item& item);
  bool loop_control(const Token& keyword, Node& n);
  bool else_control(Item& item);

  // if, range and with: pipeline, list, optional else list (or else-if / else-with chain).
  bool control(NodeType type, std::string_view context, Node& n);
  bool block_control(Node& n);
  bool template_control(Node& n);
  bool declarations(std::string_view context, Pipe& pipe);
  bool pipeline(std::string_view context, TokenType end, Box<Pipe>& out);
  bool check_pipeline(const Pipe& pipe, std::string_view context);
  bool command(Command& cmd);
  bool operand(std::optional<Arg>& out);
  bool number(const Token& t, Arg& a);
  bool term(std::optional<Arg>& out);

  std::string name_;
  std::shared_ptr<const std::string> source_;
  std::vector<Token> tokens_;
  std::size_t idx_ = 0, furthest_ = 0;
  TreeSet* set_ = nullptr;
  std::vector<std::string> vars_{"$"};
  int range_depth_ = 0, depth_ = 0, action_line_ = 0;
  std::string error_;
};

}  // namespace tmpl
