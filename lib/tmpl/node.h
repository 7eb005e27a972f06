// Parse tree: the nodes of a parsed template and the set of named templates.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tmpl/value.h"

namespace tmpl {

// A copyable owning pointer: copies copy the pointee, so trees copy deeply.
template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(std::unique_ptr<T> p) : p_(std::move(p)) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T* get() const noexcept { return p_.get(); }
  T* operator->() const noexcept { return p_.get(); }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  std::unique_ptr<T> p_;
};

// Functions callable from a pipeline: the built-in ones that templates name, and the
// escapers that contextual escaping appends (which template text cannot name).
enum class Func : std::uint8_t {
  none,
  and_,
  or_,
  not_,
  len,
  index,
  slice,
  print,
  printf,
  println,
  eq,
  ne,
  lt,
  le,
  gt,
  ge,
  html,
  js,
  urlquery,
  call,
  // hidden
  eval_args,
  esc_attr,
  esc_comment,
  esc_css,
  esc_css_value,
  esc_html_name,
  esc_html,
  esc_js_regexp,
  esc_js_str,
  esc_js_tmpl_lit,
  esc_js_val,
  esc_nospace,
  esc_rcdata,
  esc_srcset,
  esc_url,
  esc_url_filter,
  esc_url_normalizer,
};

// The function a template may call by `name`, or Func::none.
Func builtin_function(std::string_view name) noexcept;
// The name a function is known by (for the hidden ones, an internal name).
std::string_view function_name(Func f) noexcept;

struct Pipe;

// Where the first fields of an operand's chain were found the last time it was
// evaluated (StructType::find's hints): a template executed over data of one shape
// then finds its fields without comparing names. Copies copy the hints.
class FieldHints {
 public:
  static constexpr std::size_t size = 4;

  FieldHints() = default;
  FieldHints(const FieldHints& o) noexcept { *this = o; }
  FieldHints& operator=(const FieldHints& o) noexcept {
    for (std::size_t i = 0; i < size; ++i)
      slots_[i].store(o.slots_[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  // The hint of ident `i` of the operand, or nullptr past the first `size`.
  std::atomic<std::uint8_t>* slot(std::size_t i) const noexcept { return i < size ? &slots_[i] : nullptr; }

 private:
  mutable std::array<std::atomic<std::uint8_t>, size> slots_{};
};

enum class ArgType : std::uint8_t { dot, nil, boolean, number, string, field, variable, identifier, pipe, chain };

// One operand of a command.
struct Arg {
  ArgType type = ArgType::dot;
  std::size_t pos = 0;
  std::vector<std::string> idents;  // field: names; variable: "$x" then fields; chain: fields
  std::string text;                 // the source form of a literal; an identifier's name
  Value constant;                   // a literal's value (numbers: Go's ideal constant)
  std::string constant_error;       // set when a number has no value as an int or float
  Func func = Func::none;           // identifier
  Box<Pipe> pipe;                   // parenthesised pipeline
  Box<Arg> base;                    // chain: the operand before the fields
  FieldHints hints;                 // of idents, by position
  // variable: its index among its frame's variables and the data of the declared name
  // found there (null for the frame's "$"), as plan() plans them; -1: look it up.
  int slot = -1;
  const char* decl = nullptr;
};

struct Command {
  std::size_t pos = 0;
  std::vector<Arg> args;
};

struct Pipe {
  std::size_t pos = 0;
  int line = 0;
  bool is_assign = false;
  std::vector<std::string> decl;  // declared or assigned variables, "$x"
  std::vector<Command> cmds;
};

struct Tree;

enum class NodeType : std::uint8_t { text, action, if_, range, with, template_call, break_, continue_ };

struct Node {
  NodeType type = NodeType::text;
  std::size_t pos = 0;
  int line = 0;
  std::string text;  // text
  Box<Pipe> pipe;    // action, if, range, with; template call (may be empty)
  std::vector<Node> list;
  std::vector<Node> else_list;
  bool has_else = false;
  std::string name;              // template call: the callee
  const Tree* callee = nullptr;  // planned once the set is complete (plan.h)
  // action: how many text functions end its pipeline, as plan() plans it, and the
  // one that prints it when it is the whole action but for a field or a variable.
  static constexpr std::size_t unplanned = static_cast<std::size_t>(-1);
  std::size_t filters = unplanned;
  Func escaper = Func::none;
};

// One named template. Position-based error messages read `source` and `parse_name`,
// the top-level template whose text defined it.
struct Tree {
  std::string name;
  std::string parse_name;
  std::shared_ptr<const std::string> source;
  std::vector<Node> root;
};

using TreeSet = std::map<std::string, std::unique_ptr<Tree>, std::less<>>;

// Whether a list holds nothing but white space text (such a template does not
// replace an existing one of its name).
bool is_empty_tree(const std::vector<Node>& list);

// Go's String form of nodes, used in execution errors ("at <.Field>").
std::string to_string(const Arg& a);
std::string to_string(const Command& c);
std::string to_string(const Pipe& p);
std::string to_string(const Node& n);

// "name:line:col" for the byte offset `pos` of `tree`'s source (col counted from 0).
std::string location(const Tree& tree, std::size_t pos);

}  // namespace tmpl
