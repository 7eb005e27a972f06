// Evaluation of pipelines, commands, operands and function calls.
#include "lib/tmpl/escape_funcs.h"
#include "lib/tmpl/executor.h"
#include "lib/tmpl/format.h"
#include "lib/tmpl/funcs.h"

namespace tmpl {

// Runs the first `ncmds` commands and then binds the result to the pipeline's variables. When
// evaluation fails, && skips the binding, so no variable is touched. Variables declared here
// remain in `vars_` after the return.
bool Executor::eval_pipeline(const Value& dot, const Pipe& pipe, std::size_t ncmds, Value& out) {
  return eval_value(dot, pipe, ncmds, out) && declare(pipe, out);
}

// The pipeline's value, without its declarations.
bool Executor::eval_value(const Value& dot, const Pipe& pipe, std::size_t ncmds, Value& out) {
  at(pipe);
  if (ncmds == 1) return eval_command(dot, pipe.cmds[0], nullptr, out);  // the usual pipeline, straight into `out`
  Value value;
  bool has_value = false;
  // Each result is handed to the next command as its last argument. `has_value` tells "no earlier
  // command" from "the earlier command gave nil", because a nil result must still be passed on and
  // counted as an argument.
  for (std::size_t i = 0; i < ncmds; ++i) {
    // A separate target is needed because the command reads `value` as its piped argument while it
    // writes its result.
    Value next;
    if (!eval_command(dot, pipe.cmds[i], has_value ? &value : nullptr, next)) return false;
    value = std::move(next);
    has_value = true;
  }
  out = std::move(value);
  return true;
}

// The pipeline's variables, declared or assigned with its value.
bool Executor::declare(const Pipe& pipe, const Value& value) {
  // All names receive the same value. If an assignment meets an undefined name, the names before
  // it have already been changed.
  for (const std::string& name : pipe.decl) {
    if (pipe.is_assign) {
      if (!set_var(name, value)) return false;
    } else {
      // A declaration adds an entry even when the name exists: lookups run from the back, so the
      // new one hides the old.
      vars_.push_back({name, value});
    }
  }
  return true;
}

bool Executor::not_a_function(std::span<const Arg> args, const Value* final) {
  // `args[0]` is the operand itself, so only a size above one, or a piped value, means that an
  // argument was given.
  if (args.size() > 1 || final) return fail("can't give argument to non-function " + to_string(args[0]));
  return true;
}

bool Executor::eval_command(const Value& dot, const Command& cmd, const Value* final, Value& out) {
  const Arg& first = cmd.args[0];
  std::span<const Arg> args(cmd.args);
  bool has_args = args.size() > 1 || final;
  if (!has_args) {
    bool owned = false;
    if (const Value* found = find_direct(dot, first, &owned)) {
      out = owned ? *found : found->view();
      return true;
    }
  }
  switch (first.type) {
    case ArgType::field:
      at(first);
      return eval_field_chain(dot.owned() ? dot : dot.view(), first, first.idents, has_args, out);
    case ArgType::chain: {
      at(first);
      if (first.base->type == ArgType::nil) return fail("indirection through explicit nil in " + to_string(first));
      Value base;
      if (!eval_arg(dot, *first.base, false, base)) return false;
      return eval_field_chain(std::move(base), first, first.idents, has_args, out);
    }
    case ArgType::identifier:
      at(first);
      return eval_call(dot, first, {At::command, &cmd, cmd.pos}, args.subspan(1), final, out);
    case ArgType::pipe:
      if (!not_a_function(args, final)) return false;
      return eval_pipeline(dot, *first.pipe, first.pipe->cmds.size(), out);
    case ArgType::variable: {
      at(first);
      Value v;
      if (!var_value(first, v)) return false;
      if (first.idents.size() == 1) {
        if (!not_a_function(args, final)) return false;
        out = std::move(v);
        return true;
      }
      return eval_field_chain(std::move(v), first, std::span(first.idents).subspan(1), has_args, out);
    }
    default:
      break;
  }
  at(first);
  if (!not_a_function(args, final)) return false;
  if (first.type == ArgType::nil) return fail("nil is not a command");
  return eval_arg(dot, first, false, out);
}

// Most operands of a page are fields of dot or of a variable that are there: they are
// found in place, and only the result is copied, as the chain of copies below would
// give it (a copy when every receiver on the way was owned, else a view). Anything
// else (a nil, a missing key, a field of a scalar) is left to the evaluation below,
// which answers it or fails as it always has.
// `owned`, where asked for, tells whether every receiver on the way was owned.
const Value* Executor::find_direct(const Value& dot, const Arg& a, bool* owned) {
  if (a.type == ArgType::field) return follow(&dot, a, 0, owned);
  if (a.type == ArgType::variable) return follow(find_var(a), a, 1, owned);
  return nullptr;
}

// The fields a.idents[i...] of `v`, as find_direct reads them: the one lookup of a
// field where it lies, a struct's through the operand's field hints.
const Value* Executor::follow(const Value* v, const Arg& a, std::size_t i, bool* owned) {
  bool all_owned = v && v->owned();
  for (; v && i < a.idents.size(); ++i) {
    if (v->kind() == Value::Kind::structure)
      v = v->field(a.idents[i], a.hints.slot(i));
    else if (v->kind() == Value::Kind::map)
      v = v->find(a.idents[i]);
    else
      return nullptr;
    all_owned = all_owned && v && v->owned();
  }
  if (owned) *owned = all_owned;
  return v;
}

// What a range may iterate where it lies: an operand read from dot or from a variable
// a range has bound, whose storage outlives the loop whatever its body assigns. A
// variable's own value may be replaced by an assignment in the body, so it is copied.
const Value* Executor::find_in_place(const Value& dot, const Arg& a) {
  if (a.type == ArgType::field) return follow(&dot, a, 0, nullptr);
  if (a.type != ArgType::variable) return nullptr;
  const Var* var = planned_var(a);
  if (!var) var = find_var_entry(a.idents[0]);
  return var && var->ref ? follow(var->ref, a, 1, nullptr) : nullptr;
}

bool Executor::eval_field_chain(Value receiver, const Arg& node, std::span<const std::string> idents, bool has_args,
                                Value& out) {
  const std::size_t offset = static_cast<std::size_t>(idents.data() - node.idents.data());
  for (std::size_t i = 0; i < idents.size(); ++i) {
    Value next;
    if (!eval_field(idents[i], has_args && i + 1 == idents.size(), receiver, next, node.hints.slot(offset + i)))
      return false;
    receiver = std::move(next);
  }
  out = std::move(receiver);
  return true;
}

// Reads one field. A map without the key gives nil, while a structure without the field fails, as
// does a value of any other kind except nil.
bool Executor::eval_field(std::string_view name, bool has_args, const Value& receiver, Value& out,
                          std::atomic<std::uint8_t>* hint) {
  switch (receiver.kind()) {
    case Value::Kind::nil:
      out = Value();
      return true;
    case Value::Kind::structure:
      if (const Value* f = receiver.field(name, hint)) {
        if (has_args) return fail(std::string(name) + " has arguments but cannot be invoked as function");
        out = receiver.owned() ? *f : f->view();
        return true;
      }
      break;
    case Value::Kind::map: {
      if (has_args) return fail(std::string(name) + " is not a method but has arguments");
      const Value* v = receiver.find(name);
      out = !v ? Value() : receiver.owned() ? *v : v->view();
      return true;
    }
    default:
      break;
  }
  return fail("can't evaluate field " + std::string(name) + " in type " + type_name(receiver));
}

bool Executor::check_text(const Value& v) {
  if (v.kind() == Value::Kind::text) return true;
  if (v.is_nil()) return fail("invalid value; expected string");
  return fail("wrong type for value; expected string; got " + type_name(v));
}

// Evaluates an operand; `want_text` for a parameter of type string (printf's format).
bool Executor::eval_arg(const Value& dot, const Arg& a, bool want_text, Value& out) {
  at(a);
  switch (a.type) {
    case ArgType::dot:
      out = dot.owned() ? dot : dot.view();
      return !want_text || check_text(out);
    case ArgType::nil:
      if (want_text) return fail("cannot assign nil to string");
      out = Value();
      return true;
    case ArgType::field:
      if (!eval_field_chain(dot.owned() ? dot : dot.view(), a, a.idents, false, out)) return false;
      return !want_text || check_text(out);
    case ArgType::variable:
    case ArgType::pipe:
    case ArgType::identifier:
    case ArgType::chain: {
      // Evaluate as a one-operand command; identifiers are then called with no arguments.
      bool ok;
      if (a.type == ArgType::identifier) {
        ok = eval_call(dot, a, {At::arg, &a, a.pos}, {}, nullptr, out);
      } else if (a.type == ArgType::pipe) {
        ok = eval_pipeline(dot, *a.pipe, a.pipe->cmds.size(), out);
      } else if (a.type == ArgType::variable) {
        Value v;
        ok = var_value(a, v) && eval_field_chain(std::move(v), a, std::span(a.idents).subspan(1), false, out);
      } else {
        Value base;
        ok = a.base->type != ArgType::nil ? eval_arg(dot, *a.base, false, base)
                                          : fail("indirection through explicit nil in " + to_string(a));
        ok = ok && eval_field_chain(std::move(base), a, a.idents, false, out);
      }
      if (!ok) return false;
      return !want_text || check_text(out);
    }
    default:
      break;
  }
  if (want_text) {
    if (a.type != ArgType::string) return fail("expected string; found " + to_string(a));
    out = a.constant.view();
    return true;
  }
  if (!a.constant_error.empty()) return fail(a.constant_error);
  out = a.constant.view();
  return true;
}

// Gives the operand that decides, not a boolean, and evaluates no operand after it. With x false
// and y true, `or x y z` gives y and z is never evaluated; if none decides, the last value is the
// result.
bool Executor::eval_and_or(const Value& dot, const Arg& fn, std::span<const Arg> args, const Value* final, Value& out) {
  bool is_or = fn.func == Func::or_;
  Value v;
  for (const Arg& a : args) {
    if (!eval_arg(dot, a, false, v)) return false;
    if (truth(v) == is_or) {
      out = std::move(v);
      return true;
    }
  }
  // The piped value comes last and was computed before this call, so it is returned without
  // testing its truth.
  if (final) v = *final;
  out = std::move(v);
  return true;
}

bool Executor::eval_call(const Value& dot, const Arg& fn, At ctx, std::span<const Arg> args, const Value* final,
                         Value& out) {
  std::string_view name = fn.text;
  Arity ar = arity(fn.func);
  // A piped value counts towards the arity: `x | f y` calls f with two arguments.
  std::size_t num_in = args.size() + (final ? 1 : 0);
  if (ar.variadic && num_in < static_cast<std::size_t>(ar.min))
    return fail("wrong number of args for " + std::string(name) + ": want at least " + std::to_string(ar.min) +
                " got " + std::to_string(args.size()));
  if (!ar.variadic && num_in != static_cast<std::size_t>(ar.min))
    return fail("wrong number of args for " + std::string(name) + ": want " + std::to_string(ar.min) + " got " +
                std::to_string(num_in));
  // This must come before the loop that evaluates all arguments, or operands after the deciding
  // one would run and could fail.
  if (fn.func == Func::and_ || fn.func == Func::or_) return eval_and_or(dot, fn, args, final, out);
  bool format_first = fn.func == Func::printf;
  // Explicit arguments come first and the piped value takes the last slot: `x | printf "%s"` gives
  // {"%s", x}.
  std::vector<Value> argv(num_in);
  for (std::size_t i = 0; i < args.size(); ++i)
    if (!eval_arg(dot, args[i], format_first && i == 0, argv[i])) return false;
  if (final) {
    argv.back() = *final;
    // With no explicit argument the piped value is itself the format, so it has to pass the same
    // text check as a written one.
    if (format_first && args.empty() && !check_text(argv.back())) return false;
  }
  if (is_text_func(fn.func)) {
    std::string s;
    apply_text_func(fn.func, argv, s);
    out = Value::text(s);
    return true;
  }
  std::string error;
  if (!call_builtin(fn.func, argv, out, error)) {
    // Evaluating the arguments moved the error position to the last of them; put it back on the
    // call that failed.
    at_ = ctx;
    return fail("error calling " + std::string(name) + ": " + error);
  }
  return true;
}

const Value* Executor::find_var(std::string_view name) const {
  const Var* v = find_var_entry(name);
  return v ? &v->get() : nullptr;
}

const Executor::Var* Executor::find_var_entry(std::string_view name) const {
  // Searches from the newest entry, so an inner declaration wins, and stops at `var_base_`, below
  // which entries are not visible. Counting with i - 1 keeps the unsigned index from wrapping when
  // the stack is empty.
  for (std::size_t i = vars_.size(); i > var_base_; --i)
    if (vars_[i - 1].name == name) return &vars_[i - 1];
  return nullptr;
}

const Value* Executor::find_var(const Arg& a) const {
  const Var* v = find_var_entry(a);
  return v ? &v->get() : nullptr;
}

// A variable operand is where plan() planned it, or else found by name.
const Executor::Var* Executor::find_var_entry(const Arg& a) const {
  if (const Var* v = planned_var(a)) return v;
  return find_var_entry(a.idents[0]);
}

bool Executor::var_value(const Arg& a, Value& out) {
  if (const Value* v = find_var(a)) {
    out = *v;
    return true;
  }
  return fail("undefined variable: " + a.idents[0]);
}

// Changes the innermost visible variable of that name and never creates one; an unknown name is an
// error.
bool Executor::set_var(std::string_view name, const Value& v) {
  for (std::size_t i = vars_.size(); i > var_base_; --i) {
    if (vars_[i - 1].name == name) {
      vars_[i - 1].value = v;
      // From now on the entry holds its own value, so it must no longer refer to the item a range
      // bound it to, and find_in_place must not offer it for iteration.
      vars_[i - 1].ref = nullptr;
      return true;
    }
  }
  return fail("undefined variable: " + std::string(name));
}

}  // namespace tmpl
