// Parsing of pipelines: declarations, commands and their operands.
#include <algorithm>

#include "lib/base/go_quote.h"
#include "lib/tmpl/literal.h"
#include "lib/tmpl/parser_state.h"

namespace tmpl {

bool Parser::declarations(std::string_view context, Pipe& pipe) {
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

bool Parser::pipeline(std::string_view context, TokenType end, Box<Pipe>& out) {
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
      case TokenType::boolean:
      case TokenType::char_constant:
      case TokenType::complex:
      case TokenType::dot:
      case TokenType::field:
      case TokenType::identifier:
      case TokenType::number:
      case TokenType::keyword_nil:
      case TokenType::raw_string:
      case TokenType::string:
      case TokenType::variable:
      case TokenType::left_paren: {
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

bool Parser::check_pipeline(const Pipe& pipe, std::string_view context) {
  if (pipe.cmds.empty()) return fail("missing value for " + std::string(context));
  for (std::size_t i = 1; i < pipe.cmds.size(); ++i) {
    switch (pipe.cmds[i].args[0].type) {
      case ArgType::boolean:
      case ArgType::dot:
      case ArgType::nil:
      case ArgType::number:
      case ArgType::string:
        return fail("non executable command in pipeline stage " + std::to_string(i + 1));
      default:
        break;
    }
  }
  return true;
}

bool Parser::command(Command& cmd) {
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

bool Parser::operand(std::optional<Arg>& out) {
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
    case ArgType::boolean:
    case ArgType::string:
    case ArgType::number:
    case ArgType::nil:
    case ArgType::dot:
      return fail("unexpected . after term " + base::go_quoted(to_string(node)));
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

bool Parser::number(const Token& t, Arg& a) {
  a.type = ArgType::number;
  a.text = std::string(t.val);
  if (t.type == TokenType::complex || t.val.ends_with('i'))
    return fail("complex constant " + base::go_quoted(t.val) + " is not supported");
  if (t.type == TokenType::char_constant) {
    auto r = unquote_char(t.val);
    if (!r) return fail("malformed character constant: " + std::string(t.val));
    a.constant = Value(static_cast<std::int64_t>(*r));
    return true;
  }
  std::string err;
  auto n = parse_number(t.val, err);
  if (!n) return fail(err);
  if (n->is_float && prints_as_float(t.val))
    a.constant = Value(n->f);
  else if (n->is_int)
    a.constant = Value(n->i);
  else
    a.constant_error = a.text + " overflows int";
  return true;
}

bool Parser::term(std::optional<Arg>& out) {
  const Token& t = next_non_space();
  Arg a;
  a.pos = t.pos;
  switch (t.type) {
    case TokenType::identifier:
      a.type = ArgType::identifier;
      a.text = std::string(t.val);
      a.func = builtin_function(t.val);
      if (a.func == Func::none) return fail("function " + base::go_quoted(t.val) + " not defined");
      break;
    case TokenType::dot:
      a.type = ArgType::dot;
      break;
    case TokenType::keyword_nil:
      a.type = ArgType::nil;
      break;
    case TokenType::variable:
      if (std::find(vars_.begin(), vars_.end(), t.val) == vars_.end())
        return fail("undefined variable " + base::go_quoted(t.val));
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
    case TokenType::char_constant:
    case TokenType::complex:
    case TokenType::number:
      if (!number(t, a)) return false;
      break;
    case TokenType::left_paren:
      a.type = ArgType::pipe;
      if (!enter() || !pipeline("parenthesized pipeline", TokenType::right_paren, a.pipe)) return false;
      --depth_;
      break;
    case TokenType::string:
    case TokenType::raw_string: {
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

}  // namespace tmpl
