#include "lib/tmpl/parser.h"

#include <algorithm>
#include <optional>

#include "lib/base/go_quote.h"
#include "lib/tmpl/errors.h"
#include "lib/tmpl/literal.h"
#include "lib/tmpl/parser_state.h"

namespace tmpl {

bool Parser::run(TreeSet& set) {
  set_ = &set;
  auto tree = new_tree(name_);
  std::vector<Node> root;
  while (peek().type != TokenType::eof) {
    if (peek().type == TokenType::left_delim) {
      std::size_t save = idx_;
      next();
      if (next_non_space().type == TokenType::keyword_define) {
        if (!parse_definition()) return false;
        continue;
      }
      idx_ = save;
    }
    Item item;
    if (!text_or_action(item)) return false;
    if (item.kind != Item::node)
      return fail(std::string("unexpected ") + (item.kind == Item::end ? "{{end}}" : "{{else}}"));
    root.push_back(std::move(item.n));
  }
  tree->root = std::move(root);
  return add(std::move(tree));
}

bool Parser::fail(const std::string& message) {
  if (error_.empty()) error_ = "template: " + name_ + ":" + std::to_string(tokens_[furthest_].line) + ": " + message;
  return false;
}

bool Parser::unexpected(const Token& t, std::string_view context) {
  if (t.type == TokenType::error) {
    std::string extra;
    if (action_line_ != 0 && action_line_ != t.line) {
      extra = " in action started at " + name_ + ":" + std::to_string(action_line_);
      if (t.message.ends_with(" action")) extra = extra.substr(std::string_view(" in action").size());
    }
    return fail(t.message + extra);
  }
  return fail("unexpected " + describe(t) + " in " + std::string(context));
}

bool Parser::expect(TokenType type, std::string_view context, const Token** out) {
  const Token& t = next_non_space();
  if (t.type != type) return unexpected(t, context);
  if (out) *out = &t;
  return true;
}

bool Parser::enter() {
  if (++depth_ > max_parse_depth)
    return fail("exceeded maximum nesting depth (" + std::to_string(max_parse_depth) + ")");
  return true;
}

std::unique_ptr<Tree> Parser::new_tree(std::string name) {
  auto t = std::make_unique<Tree>();
  t->name = std::move(name);
  t->parse_name = name_;
  t->source = source_;
  return t;
}

bool Parser::add(std::unique_ptr<Tree> tree) {
  auto it = set_->find(tree->name);
  if (it == set_->end() || is_empty_tree(it->second->root)) {
    std::string key = tree->name;
    (*set_)[key] = std::move(tree);
    return true;
  }
  if (!is_empty_tree(tree->root))
    return fail("template: multiple definition of template " + base::go_quoted(tree->name));
  return true;
}

bool Parser::parse_template_name(const Token& t, std::string_view context, std::string& name) {
  if (t.type != TokenType::string && t.type != TokenType::raw_string) return unexpected(t, context);
  auto s = unquote(t.val);
  if (!s) return fail("invalid syntax");
  name = std::move(*s);
  return true;
}

bool Parser::parse_body(const std::string& name, std::string_view context) {
  auto saved_vars = std::move(vars_);
  int saved_range = range_depth_;
  vars_ = {"$"};
  range_depth_ = 0;
  auto tree = new_tree(name);
  Item end;
  if (!enter() || !item_list(tree->root, end)) return false;
  --depth_;
  if (end.kind != Item::end) return fail("unexpected {{else}} in " + std::string(context));
  vars_ = std::move(saved_vars);
  range_depth_ = saved_range;
  return add(std::move(tree));
}

bool Parser::parse_definition() {
  constexpr std::string_view context = "define clause";
  const Token& t = next_non_space();
  std::string name;
  if (!parse_template_name(t, context, name)) return false;
  if (!expect(TokenType::right_delim, context)) return false;
  return parse_body(name, context);
}

bool Parser::item_list(std::vector<Node>& list, Item& closer) {
  while (peek_non_space().type != TokenType::eof) {
    Item item;
    if (!text_or_action(item)) return false;
    if (item.kind != Item::node) {
      closer = std::move(item);
      return true;
    }
    list.push_back(std::move(item.n));
  }
  return fail("unexpected EOF");
}

bool Parser::text_or_action(Item& item) {
  const Token& t = next_non_space();
  switch (t.type) {
    case TokenType::text:
      item.n.type = NodeType::text;
      item.n.pos = t.pos;
      item.n.line = t.line;
      item.n.text = std::string(t.val);
      return true;
    case TokenType::left_delim: {
      action_line_ = t.line;
      bool ok = action(item);
      action_line_ = 0;
      return ok;
    }
    default:
      return unexpected(t, "input");
  }
}

bool Parser::action(Item& item) {
  const Token& t = next_non_space();
  switch (t.type) {
    case TokenType::keyword_block:
      return block_control(item.n);
    case TokenType::keyword_break:
    case TokenType::keyword_continue:
      return loop_control(t, item.n);
    case TokenType::keyword_else:
      return else_control(item);
    case TokenType::keyword_end:
      item.kind = Item::end;
      return expect(TokenType::right_delim, "end");
    case TokenType::keyword_if:
      return control(NodeType::if_, "if", item.n);
    case TokenType::keyword_range:
      return control(NodeType::range, "range", item.n);
    case TokenType::keyword_template:
      return template_control(item.n);
    case TokenType::keyword_with:
      return control(NodeType::with, "with", item.n);
    default:
      break;
  }
  --idx_;
  const Token& first = peek();
  item.n.type = NodeType::action;
  item.n.pos = first.pos;
  item.n.line = first.line;
  return pipeline("command", TokenType::right_delim, item.n.pipe);
}

bool Parser::loop_control(const Token& keyword, Node& n) {
  bool is_break = keyword.type == TokenType::keyword_break;
  std::string name = is_break ? "{{break}}" : "{{continue}}";
  n.type = is_break ? NodeType::break_ : NodeType::continue_;
  n.pos = keyword.pos;
  n.line = keyword.line;
  const Token& t = next_non_space();
  if (t.type != TokenType::right_delim) return unexpected(t, name);
  if (range_depth_ == 0) return fail(name + " outside {{range}}");
  return true;
}

bool Parser::else_control(Item& item) {
  item.kind = Item::else_;
  const Token& p = peek_non_space();
  if (p.type == TokenType::keyword_if) {  // Go 1.19 chains only "else if"; "else with" came later
    item.n.pos = p.pos;
    item.n.line = p.line;
    return true;
  }
  const Token* t = nullptr;
  if (!expect(TokenType::right_delim, "else", &t)) return false;
  item.n.pos = t->pos;
  item.n.line = t->line;
  return true;
}

bool Parser::control(NodeType type, std::string_view context, Node& n) {
  if (!enter()) return false;
  std::size_t vars_mark = vars_.size();
  n.type = type;
  if (!pipeline(context, TokenType::right_delim, n.pipe)) return false;
  n.pos = n.pipe->pos;
  n.line = n.pipe->line;
  if (type == NodeType::range) ++range_depth_;
  Item closer;
  if (!item_list(n.list, closer)) return false;
  if (type == NodeType::range) --range_depth_;
  if (closer.kind == Item::else_) {
    n.has_else = true;
    if (type == NodeType::if_ && peek().type == TokenType::keyword_if) {
      next();
      Node inner;
      if (!control(type, context, inner)) return false;
      n.else_list.push_back(std::move(inner));
    } else {
      Item end;
      if (!item_list(n.else_list, end)) return false;
      if (end.kind != Item::end) return fail("expected end; found {{else}}");
    }
  }
  vars_.resize(vars_mark);
  --depth_;
  return true;
}

bool Parser::block_control(Node& n) {
  constexpr std::string_view context = "block clause";
  const Token& t = next_non_space();
  std::string name;
  if (!parse_template_name(t, context, name)) return false;
  n.type = NodeType::template_call;
  n.pos = t.pos;
  n.line = t.line;
  n.name = name;
  if (!pipeline(context, TokenType::right_delim, n.pipe)) return false;
  return parse_body(name, context);
}

bool Parser::template_control(Node& n) {
  constexpr std::string_view context = "template clause";
  const Token& t = next_non_space();
  n.type = NodeType::template_call;
  n.pos = t.pos;
  n.line = t.line;
  if (!parse_template_name(t, context, n.name)) return false;
  if (next_non_space().type != TokenType::right_delim) {
    --idx_;
    return pipeline(context, TokenType::right_delim, n.pipe);
  }
  return true;
}

base::Result<void> parse_into(TreeSet& set, const std::string& name, std::string_view text) {
  auto source = std::make_shared<const std::string>(text);
  TreeSet local;
  Parser parser(name, source);
  if (!parser.run(local)) return make_error(Errc::parse, parser.error());
  for (auto& [tree_name, tree] : local) {
    auto it = set.find(tree_name);
    if (it != set.end() && is_empty_tree(tree->root)) continue;
    set[tree_name] = std::move(tree);
  }
  return {};
}

}  // namespace tmpl
