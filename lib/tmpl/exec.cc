#include "lib/tmpl/exec.h"

#include <algorithm>
#include <cassert>

#include "lib/base/go_quote.h"
#include "lib/tmpl/errors.h"
#include "lib/tmpl/escape_funcs.h"
#include "lib/tmpl/executor.h"
#include "lib/tmpl/format.h"
#include "lib/tmpl/funcs.h"

namespace tmpl {

base::Result<void> execute(const Tree& tree, const Value& data, bool html, std::string& out) {
  Executor e(html, out);
  return e.run(tree, data);
}

base::Result<void> Executor::run(const Tree& tree, const Value& data) {
  tree_ = &tree;
  Value root = data.view();
  vars_.reserve(16);
  vars_.push_back({"$", root});
  if (walk_list(root, tree.root) == Flow::error) return error_;
  return {};
}

std::vector<Executor::Var>& Executor::spare_vars() {
  thread_local std::vector<Var> spare;
  return spare;
}

bool Executor::fail(const std::string& cause) {
  std::string message = "template: ";
  if (at_.kind == At::none) {
    message += tree_->name + ": " + cause;
  } else {
    std::string context;
    switch (at_.kind) {
      case At::arg:
        context = to_string(*static_cast<const Arg*>(at_.p));
        break;
      case At::command:
        context = to_string(*static_cast<const Command*>(at_.p));
        break;
      case At::pipe:
        context = to_string(*static_cast<const Pipe*>(at_.p));
        break;
      case At::node:
        context = to_string(*static_cast<const Node*>(at_.p));
        break;
      case At::none:
        break;
    }
    message +=
        location(*tree_, at_.pos) + ": executing " + base::go_quoted(tree_->name) + " at <" + context + ">: " + cause;
  }
  error_ = make_error(Errc::exec, std::move(message));
  return false;
}

bool Executor::enter() {
  if (depth_ >= max_exec_depth) return fail("exceeded maximum template depth (" + std::to_string(max_exec_depth) + ")");
  ++depth_;
  return true;
}

// The one walk of a template: text, half a page's nodes, is written here without a
// call each; every other node goes to walk().
Executor::Flow Executor::walk_list(const Value& dot, const std::vector<Node>& list) {
  for (const Node& n : list) {
    if (n.type == NodeType::text) {
      out_ += n.text;
      continue;
    }
    Flow f = walk(dot, n);
    if (f != Flow::normal) return f;
  }
  return Flow::normal;
}

Executor::Flow Executor::walk(const Value& dot, const Node& n) {
  assert(n.type != NodeType::text);  // walk_list writes text
  // A page's usual action (a field or variable that is there, through one escaper)
  // cannot fail: it needs no position for an error, and is done here, in a function
  // small enough to need few registers saved.
  if (n.escaper != Func::none) {
    if (const Value* v = find_direct(dot, n.pipe->cmds[0].args[0])) {
      apply_text_func(n.escaper, std::span<const Value>(v, 1), out_);
      return Flow::normal;
    }
  }
  return walk_node(dot, n);
}

[[gnu::noinline]] Executor::Flow Executor::walk_node(const Value& dot, const Node& n) {
  at(n);
  switch (n.type) {
    case NodeType::text:
      break;  // written by walk_list
    case NodeType::action:
      return walk_action(dot, n);
    case NodeType::break_:
      return Flow::break_;
    case NodeType::continue_:
      return Flow::continue_;
    case NodeType::if_:
    case NodeType::with:
      return walk_if_with(dot, n);
    case NodeType::range:
      return walk_range(dot, n);
    case NodeType::template_call:
      return walk_template(dot, n);
  }
  return Flow::normal;
}

void Executor::print(const Value& v) {
  if (v.is_nil()) {
    if (!html_) out_ += "<no value>";
    return;
  }
  append_print(out_, v);
}

Executor::Flow Executor::walk_action(const Value& dot, const Node& n) {
  const Pipe& pipe = *n.pipe;
  const std::size_t filters = n.filters;  // the trailing escapers, as plan() counted them
  assert(filters != Node::unplanned);     // every executed tree is planned
  // The usual action, a field or variable escaped for its context, prints the value
  // where it lies in the data.
  if (pipe.decl.empty() && pipe.cmds.size() - filters == 1 && pipe.cmds[0].args.size() == 1) {
    if (const Value* found = find_direct(dot, pipe.cmds[0].args[0])) return emit(n, filters, *found);
  }
  return eval_action(dot, n, filters);
}

// Any other action: its value is evaluated into a value of its own. Kept out of
// walk_action, whose usual case then needs no such value and no frame for it.
[[gnu::noinline]] Executor::Flow Executor::eval_action(const Value& dot, const Node& n, std::size_t filters) {
  const Pipe& pipe = *n.pipe;
  Value v;
  if (!eval_pipeline(dot, pipe, pipe.cmds.size() - filters, v)) return Flow::error;
  if (!pipe.decl.empty()) return Flow::normal;
  return emit(n, filters, v);
}

// Prints `v` through the last `filters` commands of the action's pipeline.
Executor::Flow Executor::emit(const Node& n, std::size_t filters, const Value& v) {
  if (filters == 0) {
    at(n);
    print(v);
    return Flow::normal;
  }
  // One escaper, the usual case, writes straight into the output.
  if (filters == 1) {
    apply_text_func(n.pipe->cmds.back().args[0].func, std::span<const Value>(&v, 1), out_);
    return Flow::normal;
  }
  return emit_chain(n, filters, v);
}

// Several escapers: each but the last writes into the scratch text the next one reads.
[[gnu::noinline]] Executor::Flow Executor::emit_chain(const Node& n, std::size_t filters, const Value& v) {
  const Pipe& pipe = *n.pipe;
  const Value* arg = &v;
  Value text;
  for (std::size_t i = pipe.cmds.size() - filters; i + 1 < pipe.cmds.size(); ++i) {
    scratch_.clear();
    apply_text_func(pipe.cmds[i].args[0].func, std::span<const Value>(arg, 1), scratch_);
    text = Value::text(scratch_);
    arg = &text;
  }
  apply_text_func(pipe.cmds.back().args[0].func, std::span<const Value>(arg, 1), out_);
  return Flow::normal;
}

Executor::Flow Executor::walk_if_with(const Value& dot, const Node& n) {
  std::size_t mark = vars_.size();
  Value v;
  if (!eval_pipeline(dot, *n.pipe, n.pipe->cmds.size(), v)) return Flow::error;
  if (!enter()) return Flow::error;
  Flow f = Flow::normal;
  if (truth(v))
    f = walk_list(n.type == NodeType::with ? v : dot, n.list);
  else if (n.has_else)
    f = walk_list(dot, n.else_list);
  --depth_;
  vars_.resize(mark);
  return f;
}

// One step of a range. Declared variables (the element, then the index, lexically
// first) refer to the ranged value's own storage, which outlives the step, and the
// element is dot as it lies there. Assigned ones, as Go sets them, are the top two
// variables, which may outlive the range: they get copies.
Executor::Flow Executor::range_body(const Node& n, std::size_t mark, const Value& index, const Value* index_ref,
                                    const Value& elem) {
  const Pipe& pipe = *n.pipe;
  const std::size_t decls = pipe.decl.size();
  if (decls > 0) {
    Var& e = vars_[mark - 1];
    if (!pipe.is_assign) {
      e.ref = &elem;
    } else {
      e.value = elem.owned() ? elem : elem.view();
      e.ref = nullptr;
    }
    if (decls > 1) {
      Var& i = vars_[mark - 2];
      if (index_ref && !pipe.is_assign) {
        i.ref = index_ref;
      } else {
        i.value = index.owned() ? index : index.view();
        i.ref = nullptr;
      }
    }
  }
  Flow f = walk_list(elem, n.list);
  if (vars_.size() > mark) vars_.resize(mark);
  return f;
}

Executor::Flow Executor::walk_range(const Value& dot, const Node& n) {
  at(n);
  const std::size_t outer = vars_.size();
  const Pipe& pipe = *n.pipe;
  Value own;
  const Value* in_place = nullptr;
  if (pipe.cmds.size() == 1 && pipe.cmds[0].args.size() == 1) {
    at(pipe);
    in_place = find_in_place(dot, pipe.cmds[0].args[0]);
  }
  if (!in_place && !eval_value(dot, pipe, pipe.cmds.size(), own)) return Flow::error;
  const Value& v = in_place ? *in_place : own;
  // Until the first step the variables hold the whole value, as an {{else}} sees them.
  if (n.pipe->is_assign) {
    if (!declare(*n.pipe, v)) return Flow::error;
  } else {
    for (const std::string& name : n.pipe->decl) vars_.push_back({name, Value(), &v});
  }
  if (!enter()) return Flow::error;
  const std::size_t mark = vars_.size();
  Flow f = Flow::normal;
  bool empty = true;
  auto step = [&](const Value& index, const Value* index_ref, const Value& elem) {
    empty = false;
    f = range_body(n, mark, index, index_ref, elem);
    if (f == Flow::continue_) f = Flow::normal;
    return f == Flow::normal;
  };
  switch (v.kind()) {
    case Value::Kind::list: {
      auto items = v.as_list();
      for (std::size_t i = 0; i < items.size(); ++i)
        if (!step(Value(static_cast<std::int64_t>(i)), nullptr, items[i])) break;
      break;
    }
    case Value::Kind::map: {
      auto entries = v.as_map();
      if (v.map_sorted()) {
        for (const auto& e : entries)
          if (!step(e.key, &e.key, e.value)) break;
        break;
      }
      std::vector<std::size_t> order(entries.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return entries[a].key.as_text() < entries[b].key.as_text();
      });
      for (std::size_t i : order)
        if (!step(entries[i].key, &entries[i].key, entries[i].value)) break;
      break;
    }
    case Value::Kind::nil:
      break;
    default: {
      std::string shown;
      append_print(shown, v);
      fail("range can't iterate over " + shown);
      return Flow::error;
    }
  }
  if (f == Flow::break_) f = Flow::normal;
  if (f == Flow::normal && empty && n.has_else) f = walk_list(dot, n.else_list);
  --depth_;
  vars_.resize(outer);
  return f;
}

Executor::Flow Executor::walk_template(const Value& dot, const Node& n) {
  at(n);
  if (!n.callee) {
    fail("template " + base::go_quoted(n.name) + " not defined");
    return Flow::error;
  }
  if (depth_ >= max_exec_depth) {
    fail("exceeded maximum template depth (" + std::to_string(max_exec_depth) + ")");
    return Flow::error;
  }
  Value v;
  if (n.pipe && !eval_pipeline(dot, *n.pipe, n.pipe->cmds.size(), v)) return Flow::error;
  ++depth_;
  const Tree* caller = tree_;
  std::size_t saved_base = var_base_, mark = vars_.size();
  tree_ = n.callee;
  var_base_ = mark;
  vars_.push_back({"$", v});
  Flow f = walk_list(v, n.callee->root);  // not vars_.back(): the callee may grow vars_
  tree_ = caller;
  var_base_ = saved_base;
  vars_.resize(mark);
  --depth_;
  return f == Flow::error ? f : Flow::normal;
}

}  // namespace tmpl
