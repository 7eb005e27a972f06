#include "lib/tmpl/parser.h"

#include <algorithm>
#include <optional>

#include "lib/tmpl/errors.h"
#include "lib/tmpl/lexer.h"
#include "lib/tmpl/literal.h"
#include "lib/tmpl/utf8.h"

namespace tmpl {

namespace {

// What textOrAction found: a node, or the {{end}} / {{else}} that closes a list.
struct Item {
  enum Kind { node, end, else_ } kind = node;
  Node n;
};

class Parser {
 public:
  Parser(const std::string& name, std::shared_ptr<const std::string> source)
      : name_(name), source_(std::move(source)), tokens_(lex(*source_)) {}

  // Parses the whole text into `set`; false with error() set on failure.
  bool run(TreeSet& set) {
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
      if (item.kind != Item::node) return fail(std::string("unexpected ") + (item.kind == Item::end ? "{{end}}" : "{{else}}"));
      root.push_back(std::move(item.n));
    }
    tree->root = std::move(root);
    return add(std::move(tree));
  }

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

  bool fail(const std::string& message) {
    if (error_.empty())
      error_ = "template: " + name_ + ":" + std::to_string(tokens_[furthest_].line) + ": " + message;
    return false;
  }
  bool unexpected(const Token& t, std::string_view context) {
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
  bool expect(TokenType type, std::string_view context, const Token** out = nullptr) {
    const Token& t = next_non_space();
    if (t.type != type) return unexpected(t, context);
    if (out) *out = &t;
    return true;
  }
  bool enter() {
    if (++depth_ > max_parse_depth) return fail("exceeded maximum nesting depth (" + std::to_string(max_parse_depth) + ")");
    return true;
  }

  std::unique_ptr<Tree> new_tree(std::string name) {
    auto t = std::make_unique<Tree>();
    t->name = std::move(name);
    t->parse_name = name_;
    t->source = source_;
    return t;
  }

  bool add(std::unique_ptr<Tree> tree) {
    auto it = set_->find(tree->name);
    if (it == set_->end() || is_empty_tree(it->second->root)) {
      std::string key = tree->name;
      (*set_)[key] = std::move(tree);
      return true;
    }
    if (!is_empty_tree(tree->root)) return fail("template: multiple definition of template " + utf8::quoted(tree->name));
    return true;
  }

  bool parse_template_name(const Token& t, std::string_view context, std::string& name) {
    if (t.type != TokenType::string && t.type != TokenType::raw_string) return unexpected(t, context);
    auto s = unquote(t.val);
    if (!s) return fail("invalid syntax");
    name = std::move(*s);
    return true;
  }

  // A "define" or "block" body: a list ended by {{end}}, with its own variables.
  bool parse_body(const std::string& name, std::string_view context) {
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

  bool parse_definition() {
    constexpr std::string_view context = "define clause";
    const Token& t = next_non_space();
    std::string name;
    if (!parse_template_name(t, context, name)) return false;
    if (!expect(TokenType::right_delim, context)) return false;
    return parse_body(name, context);
  }

  bool item_list(std::vector<Node>& list, Item& closer) {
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

  bool text_or_action(Item& item) {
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

  bool action(Item& item) {
    const Token& t = next_non_space();
    switch (t.type) {
      case TokenType::keyword_block: return block_control(item.n);
      case TokenType::keyword_break:
      case TokenType::keyword_continue: return loop_control(t, item.n);
      case TokenType::keyword_else: return else_control(item);
      case TokenType::keyword_end:
        item.kind = Item::end;
        return expect(TokenType::right_delim, "end");
      case TokenType::keyword_if: return control(NodeType::if_, "if", item.n);
      case TokenType::keyword_range: return control(NodeType::range, "range", item.n);
      case TokenType::keyword_template: return template_control(item.n);
      case TokenType::keyword_with: return control(NodeType::with, "with", item.n);
      default: break;
    }
    --idx_;
    const Token& first = peek();
    item.n.type = NodeType::action;
    item.n.pos = first.pos;
    item.n.line = first.line;
    return pipeline("command", TokenType::right_delim, item.n.pipe);
  }

  bool loop_control(const Token& keyword, Node& n) {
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

  bool else_control(Item& item) {
    item.kind = Item::else_;
    const Token& p = peek_non_space();
    if (p.type == TokenType::keyword_if || p.type == TokenType::keyword_with) {
      item.n.pos = p.pos;
      item.n.line = p.line;
      return true;
    }
    const Token* t;
    if (!expect(TokenType::right_delim, "else", &t)) return false;
    item.n.pos = t->pos;
    item.n.line = t->line;
    return true;
  }

  // if, range and with: pipeline, list, optional else list (or else-if / else-with chain).
  bool control(NodeType type, std::string_view context, Node& n) {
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
      TokenType chained = type == NodeType::if_ ? TokenType::keyword_if : TokenType::keyword_with;
      if (type != NodeType::range && peek().type == chained) {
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

  bool block_control(Node& n) {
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

  bool template_control(Node& n) {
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

  bool declarations(std::string_view context, Pipe& pipe) {
    while (peek_non_space().type == TokenType::variable) {
      std::size_t save = idx_;
      const Token& v = next();
      const Token& after = peek_non_space();
      if (after.type == TokenType::assign || after.type == TokenType::declare) {
        pipe.is_assign = after.type == TokenType::assign;
        next_non_space();
        pipe.decl.emplace_back(v.val);
        vars_.emplace_back(v.val);
        return true;
      }
      if (after.type == TokenType::char_punct && after.val == ",") {
        next_non_space();
        pipe.decl.emplace_back(v.val);
        vars_.emplace_back(v.val);
        if (context == "range" && pipe.decl.size() < 2) {
          TokenType p = peek_non_space().type;
          if (p == TokenType::variable || p == TokenType::right_delim || p == TokenType::right_paren) continue;
          return fail("range can only initialize variables");
        }
        return fail("too many declarations in " + std::string(context));
      }
      idx_ = save;
      return true;
    }
    return true;
  }

  bool pipeline(std::string_view context, TokenType end, Box<Pipe>& out) {
    const Token& first = peek_non_space();
    auto pipe = std::make_unique<Pipe>();
    pipe->pos = first.pos;
    pipe->line = first.line;
    if (!declarations(context, *pipe)) return false;
    while (true) {
      const Token& t = next_non_space();
      if (t.type == end) {
        if (!check_pipeline(*pipe, context)) return false;
        out = Box<Pipe>(std::move(pipe));
        return true;
      }
      switch (t.type) {
        case TokenType::boolean: case TokenType::char_constant: case TokenType::complex:
        case TokenType::dot: case TokenType::field: case TokenType::identifier:
        case TokenType::number: case TokenType::keyword_nil: case TokenType::raw_string:
        case TokenType::string: case TokenType::variable: case TokenType::left_paren: {
          --idx_;
          Command cmd;
          if (!command(cmd)) return false;
          pipe->cmds.push_back(std::move(cmd));
          break;
        }
        default:
          return unexpected(t, context);
      }
    }
  }

  bool check_pipeline(const Pipe& pipe, std::string_view context) {
    if (pipe.cmds.empty()) return fail("missing value for " + std::string(context));
    for (std::size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i].args[0].type) {
        case ArgType::boolean: case ArgType::dot: case ArgType::nil: case ArgType::number: case ArgType::string:
          return fail("non executable command in pipeline stage " + std::to_string(i + 1));
        default: break;
      }
    }
    return true;
  }

  bool command(Command& cmd) {
    cmd.pos = peek_non_space().pos;
    while (true) {
      peek_non_space();
      std::optional<Arg> a;
      if (!operand(a)) return false;
      if (a) cmd.args.push_back(std::move(*a));
      const Token& t = next();
      if (t.type == TokenType::space) continue;
      if (t.type == TokenType::right_delim || t.type == TokenType::right_paren) {
        --idx_;
      } else if (t.type != TokenType::pipe) {
        return unexpected(t, "operand");
      }
      break;
    }
    if (cmd.args.empty()) return fail("empty command");
    return true;
  }

  bool operand(std::optional<Arg>& out) {
    if (!term(out)) return false;
    if (!out || peek().type != TokenType::field) return true;
    Arg node = std::move(*out);
    std::vector<std::string> fields;
    std::size_t chain_pos = peek().pos;
    while (peek().type == TokenType::field) fields.emplace_back(next().val.substr(1));
    switch (node.type) {
      case ArgType::field:
      case ArgType::variable:
        node.idents.insert(node.idents.end(), fields.begin(), fields.end());
        node.pos = chain_pos;
        break;
      case ArgType::boolean: case ArgType::string: case ArgType::number: case ArgType::nil: case ArgType::dot:
        return fail("unexpected . after term " + utf8::quoted(to_string(node)));
      default: {
        Arg chain;
        chain.type = ArgType::chain;
        chain.pos = chain_pos;
        chain.idents = std::move(fields);
        chain.base = Box<Arg>(std::make_unique<Arg>(std::move(node)));
        out = std::move(chain);
        return true;
      }
    }
    out = std::move(node);
    return true;
  }

  bool number(const Token& t, Arg& a) {
    a.type = ArgType::number;
    a.text = std::string(t.val);
    if (t.type == TokenType::complex || t.val.ends_with('i'))
      return fail("complex constant " + utf8::quoted(t.val) + " is not supported");
    if (t.type == TokenType::char_constant) {
      auto r = unquote_char(t.val);
      if (!r) return fail("malformed character constant: " + std::string(t.val));
      a.constant = Value(static_cast<std::int64_t>(*r));
      return true;
    }
    std::string err;
    auto n = parse_number(t.val, err);
    if (!n) return fail(err);
    if (n->is_float && prints_as_float(t.val)) a.constant = Value(n->f);
    else if (n->is_int) a.constant = Value(n->i);
    else a.constant_error = a.text + " overflows int";
    return true;
  }

  bool term(std::optional<Arg>& out) {
    const Token& t = next_non_space();
    Arg a;
    a.pos = t.pos;
    switch (t.type) {
      case TokenType::identifier:
        a.type = ArgType::identifier;
        a.text = std::string(t.val);
        a.func = builtin_function(t.val);
        if (a.func == Func::none) return fail("function " + utf8::quoted(t.val) + " not defined");
        break;
      case TokenType::dot: a.type = ArgType::dot; break;
      case TokenType::keyword_nil: a.type = ArgType::nil; break;
      case TokenType::variable:
        if (std::find(vars_.begin(), vars_.end(), t.val) == vars_.end())
          return fail("undefined variable " + utf8::quoted(t.val));
        a.type = ArgType::variable;
        a.idents.emplace_back(t.val);
        break;
      case TokenType::field:
        a.type = ArgType::field;
        a.idents.emplace_back(t.val.substr(1));
        break;
      case TokenType::boolean:
        a.type = ArgType::boolean;
        a.text = std::string(t.val);
        a.constant = Value(t.val == "true");
        break;
      case TokenType::char_constant: case TokenType::complex: case TokenType::number:
        if (!number(t, a)) return false;
        break;
      case TokenType::left_paren:
        a.type = ArgType::pipe;
        if (!enter() || !pipeline("parenthesized pipeline", TokenType::right_paren, a.pipe)) return false;
        --depth_;
        break;
      case TokenType::string: case TokenType::raw_string: {
        auto s = unquote(t.val);
        if (!s) return fail("invalid syntax");
        a.type = ArgType::string;
        a.text = std::string(t.val);
        a.constant = Value::text(*s);
        break;
      }
      default:
        --idx_;
        return true;
    }
    out = std::move(a);
    return true;
  }

  std::string name_;
  std::shared_ptr<const std::string> source_;
  std::vector<Token> tokens_;
  std::size_t idx_ = 0, furthest_ = 0;
  TreeSet* set_ = nullptr;
  std::vector<std::string> vars_{"$"};
  int range_depth_ = 0, depth_ = 0, action_line_ = 0;
  std::string error_;
};

}  // namespace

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
