#include "lib/tmpl/node.h"

#include <algorithm>

#include "lib/base/go_quote.h"

namespace tmpl {

namespace {

struct FuncName {
  Func func;
  std::string_view name;
  bool visible;
};

constexpr FuncName func_names[] = {
    {Func::and_, "and", true},
    {Func::or_, "or", true},
    {Func::not_, "not", true},
    {Func::len, "len", true},
    {Func::index, "index", true},
    {Func::slice, "slice", true},
    {Func::print, "print", true},
    {Func::printf, "printf", true},
    {Func::println, "println", true},
    {Func::eq, "eq", true},
    {Func::ne, "ne", true},
    {Func::lt, "lt", true},
    {Func::le, "le", true},
    {Func::gt, "gt", true},
    {Func::ge, "ge", true},
    {Func::html, "html", true},
    {Func::js, "js", true},
    {Func::urlquery, "urlquery", true},
    {Func::call, "call", true},
    {Func::eval_args, "_eval_args_", false},
    {Func::esc_attr, "_html_template_attrescaper", false},
    {Func::esc_comment, "_html_template_commentescaper", false},
    {Func::esc_css, "_html_template_cssescaper", false},
    {Func::esc_css_value, "_html_template_cssvaluefilter", false},
    {Func::esc_html_name, "_html_template_htmlnamefilter", false},
    {Func::esc_html, "_html_template_htmlescaper", false},
    {Func::esc_js_regexp, "_html_template_jsregexpescaper", false},
    {Func::esc_js_str, "_html_template_jsstrescaper", false},
    {Func::esc_js_tmpl_lit, "_html_template_jstmpllitescaper", false},
    {Func::esc_js_val, "_html_template_jsvalescaper", false},
    {Func::esc_nospace, "_html_template_nospaceescaper", false},
    {Func::esc_rcdata, "_html_template_rcdataescaper", false},
    {Func::esc_srcset, "_html_template_srcsetescaper", false},
    {Func::esc_url, "_html_template_urlescaper", false},
    {Func::esc_url_filter, "_html_template_urlfilter", false},
    {Func::esc_url_normalizer, "_html_template_urlnormalizer", false},
};

}  // namespace

Func builtin_function(std::string_view name) noexcept {
  for (const auto& f : func_names)
    if (f.visible && f.name == name) return f.func;
  return Func::none;
}

std::string_view function_name(Func f) noexcept {
  for (const auto& n : func_names)
    if (n.func == f) return n.name;
  return "";
}

bool is_empty_tree(const std::vector<Node>& list) {
  return std::all_of(list.begin(), list.end(), [](const Node& n) {
    return n.type == NodeType::text && n.text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
  });
}

namespace {

void write_fields(std::string& out, const std::vector<std::string>& idents, std::size_t from) {
  for (std::size_t i = from; i < idents.size(); ++i) {
    out += '.';
    out += idents[i];
  }
}

void write_arg(std::string& out, const Arg& a);

void write_pipe(std::string& out, const Pipe& p) {
  for (std::size_t i = 0; i < p.decl.size(); ++i) {
    if (i > 0) out += ", ";
    out += p.decl[i];
  }
  if (!p.decl.empty()) out += " := ";
  for (std::size_t i = 0; i < p.cmds.size(); ++i) {
    if (i > 0) out += " | ";
    out += to_string(p.cmds[i]);
  }
}

void write_arg(std::string& out, const Arg& a) {
  switch (a.type) {
    case ArgType::dot:
      out += '.';
      break;
    case ArgType::nil:
      out += "nil";
      break;
    case ArgType::boolean:
    case ArgType::number:
    case ArgType::string:
    case ArgType::identifier:
      out += a.text;
      break;
    case ArgType::field:
      write_fields(out, a.idents, 0);
      break;
    case ArgType::variable:
      out += a.idents[0];
      write_fields(out, a.idents, 1);
      break;
    case ArgType::pipe:
      write_pipe(out, *a.pipe);
      break;
    case ArgType::chain:
      if (a.base->type == ArgType::pipe) {
        out += '(';
        write_pipe(out, *a.base->pipe);
        out += ')';
      } else {
        write_arg(out, *a.base);
      }
      write_fields(out, a.idents, 0);
      break;
  }
}

}  // namespace

std::string to_string(const Arg& a) {
  std::string out;
  write_arg(out, a);
  return out;
}

std::string to_string(const Command& c) {
  std::string out;
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    if (i > 0) out += ' ';
    if (c.args[i].type == ArgType::pipe) {
      out += '(';
      write_pipe(out, *c.args[i].pipe);
      out += ')';
    } else {
      write_arg(out, c.args[i]);
    }
  }
  return out;
}

std::string to_string(const Pipe& p) {
  std::string out;
  write_pipe(out, p);
  return out;
}

namespace {

void write_list(std::string& out, const std::vector<Node>& list) {
  for (const Node& n : list) out += to_string(n);
}

}  // namespace

std::string to_string(const Node& n) {
  std::string out;
  switch (n.type) {
    case NodeType::text:
      return n.text;
    case NodeType::action:
      return "{{" + to_string(*n.pipe) + "}}";
    case NodeType::break_:
      return "{{break}}";
    case NodeType::continue_:
      return "{{continue}}";
    case NodeType::template_call:
      out = "{{template " + base::go_quoted(n.name);
      if (n.pipe) out += " " + to_string(*n.pipe);
      return out + "}}";
    case NodeType::if_:
    case NodeType::range:
    case NodeType::with:
      out = n.type == NodeType::if_ ? "{{if " : n.type == NodeType::range ? "{{range " : "{{with ";
      out += to_string(*n.pipe) + "}}";
      write_list(out, n.list);
      if (n.has_else) {
        out += "{{else}}";
        write_list(out, n.else_list);
      }
      return out + "{{end}}";
  }
  return out;
}

std::string location(const Tree& tree, std::size_t pos) {
  std::string_view text = tree.source ? std::string_view(*tree.source) : std::string_view();
  pos = std::min(pos, text.size());
  std::string_view before = text.substr(0, pos);
  auto nl = before.rfind('\n');
  std::size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
  auto line = 1 + std::count(before.begin(), before.end(), '\n');
  return tree.parse_name + ":" + std::to_string(line) + ":" + std::to_string(col);
}

}  // namespace tmpl
