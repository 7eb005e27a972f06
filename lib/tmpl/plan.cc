#include "lib/tmpl/plan.h"

#include <string>

#include "lib/tmpl/escape_funcs.h"

namespace tmpl {
namespace {

// Walks a tree in the order execution evaluates it, keeping the stack of declared
// names that execution would have at each point (null for "$"). Where execution
// skips a declaration (an `and` or `or` that stops early), its stack is this one with
// entries left out, so a slot either holds its own declaration there or is checked
// and missed.
class Planner {
 public:
  explicit Planner(const TreeSet& set) : set_(set) {}

  void list(std::vector<Node>& nodes) {
    for (Node& n : nodes) node(n);
  }

 private:
  void node(Node& n) {
    switch (n.type) {
      case NodeType::action:
        pipe(*n.pipe);
        plan_action(n);
        return;
      case NodeType::if_:
      case NodeType::with:
      case NodeType::range: {
        const std::size_t outer = names_.size();
        pipe(*n.pipe);
        const std::size_t mark = names_.size();
        list(n.list);
        names_.resize(mark);
        list(n.else_list);
        names_.resize(outer);
        return;
      }
      case NodeType::template_call: {
        if (n.pipe) pipe(*n.pipe);
        const auto it = set_.find(n.name);
        n.callee = it == set_.end() ? nullptr : it->second.get();
        return;
      }
      case NodeType::text:
      case NodeType::break_:
      case NodeType::continue_:
        return;
    }
  }

  void pipe(Pipe& p) {
    for (Command& c : p.cmds)
      for (Arg& a : c.args) arg(a);
    if (!p.is_assign)
      for (const std::string& name : p.decl) names_.push_back(&name);
  }

  void arg(Arg& a) {
    a.slot = -1;  // a copied tree keeps its source's plan until planned again
    a.decl = nullptr;
    switch (a.type) {
      case ArgType::variable:
        for (std::size_t i = names_.size(); i > 0; --i) {
          const std::string* d = names_[i - 1];
          if (d ? *d == a.idents[0] : a.idents[0] == "$") {
            a.slot = static_cast<int>(i - 1);
            a.decl = d ? d->data() : nullptr;
            return;
          }
        }
        return;
      case ArgType::pipe:
        pipe(*a.pipe);
        return;
      case ArgType::chain:
        arg(*a.base);
        return;
      default:
        return;
    }
  }

  // The escapers that end an action's pipeline print straight into the output.
  static void plan_action(Node& n) {
    const Pipe& p = *n.pipe;
    std::size_t filters = 0;
    auto is_filter = [](const Command& c) {
      return c.args.size() == 1 && c.args[0].type == ArgType::identifier && is_text_func(c.args[0].func);
    };
    if (p.decl.empty())
      while (filters + 1 < p.cmds.size() && is_filter(p.cmds[p.cmds.size() - 1 - filters])) ++filters;
    n.filters = filters;
    n.escaper = Func::none;
    if (p.cmds.empty() || p.cmds[0].args.empty()) return;
    const Arg& first = p.cmds[0].args[0];
    const bool operand =
        p.cmds[0].args.size() == 1 && (first.type == ArgType::field || first.type == ArgType::variable);
    n.escaper = filters == 1 && p.cmds.size() == 2 && operand ? p.cmds[1].args[0].func : Func::none;
  }

  const TreeSet& set_;
  std::vector<const std::string*> names_{nullptr};
};

}  // namespace

void plan(std::vector<Node>& root, const TreeSet& set) { Planner(set).list(root); }

}  // namespace tmpl
