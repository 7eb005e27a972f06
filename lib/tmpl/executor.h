// Executor state: one execution's variables, output and error (internal to exec.cc and eval.cc).
#pragma once

#include <atomic>
#include <cassert>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/tmpl/node.h"
#include "lib/tmpl/value.h"

namespace tmpl {

class Executor {
 public:
  // An execution takes the variable storage its thread's last one left, so that a
  // page allocates none once one has run.
  Executor(bool html, std::string& out) : html_(html), out_(out) { vars_.swap(spare_vars()); }
  ~Executor() {
    vars_.clear();
    spare_vars().swap(vars_);
  }
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  base::Result<void> run(const Tree& tree, const Value& data);

 private:
  enum class Flow { normal, break_, continue_, error };
  // A variable holds its value, or refers to one that outlives it: a range binds its
  // variables to the elements of the value it ranges over without copying them.
  struct Var {
    std::string_view name;
    Value value;
    const Value* ref = nullptr;
    const Value& get() const noexcept { return ref ? *ref : value; }
  };
  static std::vector<Var>& spare_vars();

  // The node that errors are reported at.
  struct At {
    enum Kind { none, arg, command, pipe, node } kind = none;
    const void* p = nullptr;
    std::size_t pos = 0;
  };

  // exec.cc: statements.
  Flow walk_list(const Value& dot, const std::vector<Node>& list);
  Flow walk(const Value& dot, const Node& n);
  Flow walk_node(const Value& dot, const Node& n);
  Flow walk_action(const Value& dot, const Node& n);
  Flow eval_action(const Value& dot, const Node& n, std::size_t filters);
  Flow emit(const Node& n, std::size_t filters, const Value& v);
  Flow emit_chain(const Node& n, std::size_t filters, const Value& v);
  Flow walk_if_with(const Value& dot, const Node& n);
  Flow walk_range(const Value& dot, const Node& n);
  Flow walk_template(const Value& dot, const Node& n);
  Flow range_body(const Node& n, std::size_t mark, const Value& index, const Value* index_ref, const Value& elem);
  void print(const Value& v);
  bool enter();

  // eval.cc: expressions.
  bool eval_pipeline(const Value& dot, const Pipe& pipe, std::size_t ncmds, Value& out);
  bool eval_value(const Value& dot, const Pipe& pipe, std::size_t ncmds, Value& out);
  bool declare(const Pipe& pipe, const Value& value);
  bool eval_command(const Value& dot, const Command& cmd, const Value* final, Value& out);
  bool eval_arg(const Value& dot, const Arg& a, bool want_text, Value& out);
  bool eval_field_chain(Value receiver, const Arg& node, std::span<const std::string> idents, bool has_args,
                        Value& out);
  bool eval_field(std::string_view name, bool has_args, const Value& receiver, Value& out,
                  std::atomic<std::uint8_t>* hint);
  const Value* find_direct(const Value& dot, const Arg& a, bool* owned = nullptr);
  const Value* follow(const Value* v, const Arg& a, std::size_t i, bool* owned);
  const Value* find_in_place(const Value& dot, const Arg& a);
  bool eval_call(const Value& dot, const Arg& fn, At ctx, std::span<const Arg> args, const Value* final, Value& out);
  bool eval_and_or(const Value& dot, const Arg& fn, std::span<const Arg> args, const Value* final, Value& out);
  bool not_a_function(std::span<const Arg> args, const Value* final);
  bool check_text(const Value& v);
  const Value* find_var(std::string_view name) const;
  const Value* find_var(const Arg& a) const;
  const Var* find_var_entry(std::string_view name) const;
  const Var* find_var_entry(const Arg& a) const;
  // The variable at the slot plan() planned for `a`, when the declaration there is
  // its own (the frame's "$" is always first), else nullptr.
  const Var* planned_var(const Arg& a) const noexcept {
    const std::size_t i = var_base_ + static_cast<std::size_t>(a.slot);
    if (a.slot < 0 || i >= vars_.size()) return nullptr;
    const Var* v = (a.decl ? vars_[i].name.data() == a.decl : a.slot == 0) ? &vars_[i] : nullptr;
    assert(!v || v->name == a.idents[0]);  // its own declaration names it
    return v;
  }
  bool var_value(const Arg& a, Value& out);
  bool set_var(std::string_view name, const Value& v);

  void at(const Arg& a) { at_ = {At::arg, &a, a.pos}; }
  void at(const Command& c) { at_ = {At::command, &c, c.pos}; }
  void at(const Pipe& p) { at_ = {At::pipe, &p, p.pos}; }
  void at(const Node& n) { at_ = {At::node, &n, n.pos}; }
  bool fail(const std::string& cause);

  bool html_;
  std::string& out_;
  const Tree* tree_ = nullptr;
  At at_;
  std::vector<Var> vars_;
  std::size_t var_base_ = 0;  // variables below belong to calling templates
  int depth_ = 0;
  std::string scratch_;  // reused text of intermediate escapers
  base::Error error_;
};

}  // namespace tmpl
