#include "lib/tmpl/escaper.h"

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "lib/base/go_quote.h"
#include "lib/tmpl/action_escapers.h"
#include "lib/tmpl/context.h"
#include "lib/tmpl/errors.h"
#include "lib/tmpl/escape_parts.h"
#include "lib/tmpl/plan.h"

namespace tmpl {

namespace {

// The contexts at the {{break}} and {{continue}} actions of the loop being
// escaped: each is a way out of the body, so each must join the context at its end.
struct RangeContext {
  RangeContext* outer = nullptr;
  std::vector<Context> breaks, continues;
};

// Shared by an escaper and the trial escapers it starts.
struct Shared {
  const TreeSet& set;
  std::vector<std::unique_ptr<Tree>> pool;  // every copy made, alive until the end
  int depth = 0;
  long work = 0;  // nodes visited, bounded so that no template makes escaping hang
};

// Loops inside loops whose bodies change the context are walked twice per level,
// so nesting costs 2^depth walks; a bound on the work turns that into an error.
constexpr long max_escape_work = 1'000'000;

Context error_at(std::string description, const Node& n, const Tree* tree) {
  Context c = error_context(std::move(description), n.line);
  auto e = std::make_shared<EscapeError>(*c.err);
  e->pos = n.pos;
  e->has_pos = true;
  e->tree = tree;
  c.err = std::move(e);
  return c;
}

Context with_prefix(const Context& c, const std::string& prefix, int line) {
  Context d = c;
  auto e = std::make_shared<EscapeError>(*c.err);
  e->description = prefix + e->description;
  if (line) e->line = line;
  d.err = std::move(e);
  return d;
}

class Escaper {
 public:
  Escaper(Shared& shared, Escaper* parent) : shared_(shared), parent_(parent) {
    if (parent) range_ = parent->range_;
  }

  std::pair<Context, std::string> escape_tree(Context c, const Node* node, const Tree* in, const std::string& name);
  void commit(EscapedTemplate& out);

 private:
  using Filter = std::function<bool(Escaper&, const Context&)>;

  Context escape(Context c, Node& n);
  Context escape_list(Context c, std::vector<Node>& list);
  Context escape_action(Context c, Node& n);
  Context escape_branch(Context c, Node& n, const char* name);
  Context escape_template_call(Context c, Node& n);
  std::pair<Context, bool> escape_list_conditionally(Context c, std::vector<Node>& list, const Filter& filter);
  Context compute_out_ctx(Context c, Tree& t);
  std::pair<Context, bool> escape_template_body(Context c, Tree& t);
  Context join(const Context& a, const Context& b, const Node& n, const char* name);
  Context join_range(Context c0, const RangeContext& rc);

  const Context* output(const std::string& name) const {
    for (const Escaper* e = this; e; e = e->parent_) {
      auto it = e->output_.find(name);
      if (it != e->output_.end()) return &it->second;
    }
    return nullptr;
  }
  Tree* derived(const std::string& name) const {
    for (const Escaper* e = this; e; e = e->parent_) {
      auto it = e->derived_.find(name);
      if (it != e->derived_.end()) return it->second;
    }
    return nullptr;
  }
  void merge_into(Escaper& p) {
    for (auto& [k, v] : output_) p.output_[k] = v;
    for (auto& [k, v] : derived_) p.derived_[k] = v;
    p.called_.insert(called_.begin(), called_.end());
    for (auto& [k, v] : action_edits_) p.action_edits_[k] = v;
    for (auto& [k, v] : template_edits_) p.template_edits_[k] = v;
    for (auto& [k, v] : text_edits_) p.text_edits_[k] = v;
  }

  Shared& shared_;
  Escaper* parent_;
  const Tree* tree_ = nullptr;  // the copy being escaped, for error positions
  RangeContext* range_ = nullptr;
  std::map<std::string, Context> output_;
  std::map<std::string, Tree*> derived_;
  std::set<std::string> called_;
  std::map<Node*, std::vector<Func>> action_edits_;
  std::map<Node*, std::string> template_edits_;
  std::map<Node*, std::string> text_edits_;
};

Context Escaper::escape(Context c, Node& n) {
  if (++shared_.work > max_escape_work) return error_at("template too complex to escape", n, tree_);
  switch (n.type) {
    case NodeType::action:
      return escape_action(c, n);
    case NodeType::break_:
    case NodeType::continue_: {
      if (!range_) return error_context("{{break}} or {{continue}} outside {{range}}");
      // The loop's end is reached from here too: keep the context for join_range,
      // and end this path, which no later node of the list continues.
      c.node = &n;
      (n.type == NodeType::break_ ? range_->breaks : range_->continues).push_back(c);
      Context dead;
      dead.state = State::dead;
      return dead;
    }
    case NodeType::if_:
      return escape_branch(c, n, "if");
    case NodeType::range:
      return escape_branch(c, n, "range");
    case NodeType::with:
      return escape_branch(c, n, "with");
    case NodeType::template_call:
      return escape_template_call(c, n);
    case NodeType::text: {
      std::string edited;
      bool changed = false;
      std::size_t at = 0;
      Context d = escape_text(c, n.text, edited, changed, at);
      // An error in the text names the line it happened on, not the text node's
      // first line, which may be many lines above.
      if (d.state == State::error && c.state != State::error && !d.err->has_pos && d.err->line == 0)
        d = with_prefix(d, "",
                        n.line + static_cast<int>(std::count(n.text.begin(),
                                                             n.text.begin() + static_cast<std::ptrdiff_t>(at), '\n')));
      if (changed) text_edits_[&n] = std::move(edited);
      return d;
    }
  }
  return c;
}

Context Escaper::escape_list(Context c, std::vector<Node>& list) {
  for (Node& n : list) {
    c = escape(c, n);
    if (c.state == State::dead || c.state == State::error) break;  // an error context stays one
  }
  return c;
}

Context Escaper::escape_action(Context c, Node& n) {
  const Pipe& pipe = *n.pipe;
  if (!pipe.decl.empty()) return c;  // assignments print nothing
  c = nudge(c);
  if (std::string why = predefined_escaper_misuse(pipe, c); !why.empty()) return error_at(why, n, tree_);
  if (c.state == State::error) return c;
  std::vector<Func> s;
  if (std::string why = choose_escapers(c, pipe, s); !why.empty()) return error_at(why, n, tree_);
  action_edits_[&n] = std::move(s);
  return c;
}

// The one context that both branches of a conditional (or a loop's entry and
// re-entry) end in. Printing is only safe if the escaper knows the context, so
// a difference is an error, with two exceptions that keep the output safe: a URL
// part or a JS '/' reading that differs becomes unknown, which refuses a value
// only where that difference matters.
Context Escaper::join(const Context& a, const Context& b, const Node& n, const char* name) {
  if (a.state == State::error) return a;
  if (b.state == State::error) return b;
  // A branch that ends in {{break}} or {{continue}} never reaches the join.
  if (a.state == State::dead) return b;
  if (b.state == State::dead) return a;
  if (a == b) return a;
  Context c = a;
  c.url_part = b.url_part;
  if (c == b) {
    c.url_part = UrlPart::unknown;
    return c;
  }
  c = a;
  c.js_ctx = b.js_ctx;
  if (c == b) {
    c.js_ctx = JsCtx::unknown;
    return c;
  }
  // Contexts that differ only until an attribute value starts may still agree after.
  Context na = nudge(a), nb = nudge(b);
  if (!(na == a && nb == b)) {
    Context e = join(na, nb, n, name);
    if (e.state != State::error) return e;
  }
  return error_at(
      "{{" + std::string(name) + "}} branches end in different contexts: " + a.to_string() + ", " + b.to_string(), n,
      tree_);
}

Context Escaper::join_range(Context c0, const RangeContext& rc) {
  for (const auto* list : {&rc.breaks, &rc.continues}) {
    for (const Context& c : *list) {
      c0 = join(c0, c, *static_cast<const Node*>(c.node), "range");
      if (c0.state == State::error) {
        bool brk = list == &rc.breaks;
        return with_prefix(
            c0, brk ? "at range loop break: " : "at range loop continue: ", static_cast<const Node*>(c.node)->line);
      }
    }
  }
  return c0;
}

// {{if}}, {{with}} and {{range}}: the body and the else branch each start in
// `c`, and their end contexts must join.
Context Escaper::escape_branch(Context c, Node& n, const char* name) {
  bool is_range = n.type == NodeType::range;
  RangeContext loop;
  if (is_range) loop.outer = range_, range_ = &loop;
  Context c0 = escape_list(c, n.list);
  if (is_range) {
    if (c0.state != State::error) c0 = join_range(c0, loop);
    range_ = loop.outer;
    if (c0.state == State::error) return c0;
    // The body may run again: it must also escape from where it ends (which is
    // the same walk when it ends where it started).
    if (c0 == c) return join(c0, escape_list(c, n.else_list), n, name);
    RangeContext again;
    again.outer = range_;
    range_ = &again;
    Context c1 = escape_list_conditionally(c0, n.list, nullptr).first;
    c0 = join(c0, c1, n, name);
    if (c0.state == State::error) {
      range_ = again.outer;
      return with_prefix(c0, "on range loop re-entry: ", n.line);
    }
    c0 = join_range(c0, again);
    range_ = again.outer;
    if (c0.state == State::error) return c0;
  }
  Context c1 = escape_list(c, n.else_list);
  return join(c0, c1, n, name);
}

// Escapes `list` in a trial escaper whose findings are kept only if `filter`
// accepts its end context: a template that calls itself is first escaped on an
// assumption about its own output, which may prove wrong.
std::pair<Context, bool> Escaper::escape_list_conditionally(Context c, std::vector<Node>& list, const Filter& filter) {
  Escaper e1(shared_, this);
  e1.tree_ = tree_;
  Context d = e1.escape_list(c, list);
  bool ok = filter && filter(e1, d);
  if (ok) e1.merge_into(*this);
  return {d, ok};
}

Context Escaper::escape_template_call(Context c, Node& n) {
  auto [d, dname] = escape_tree(c, &n, tree_, n.name);
  if (dname != n.name) template_edits_[&n] = dname;
  return d;
}

// A called template is escaped once per context it is called in, as a copy
// named after that context, since the same text needs different escapers in,
// say, HTML text and a JS string. The copy's output context is cached.
std::pair<Context, std::string> Escaper::escape_tree(Context c, const Node* node, const Tree* in,
                                                     const std::string& name) {
  if (c.state == State::error) return {c, name};
  std::string dname = c.mangle(name);
  called_.insert(dname);
  if (const Context* out = output(dname)) return {*out, dname};
  auto it = shared_.set.find(name);
  if (it == shared_.set.end()) {
    Context e = node ? error_at("no such template " + base::go_quoted(name), *node, in)
                     : error_context("no such template " + base::go_quoted(name));
    return {e, dname};
  }
  if (shared_.depth >= max_escape_depth) {
    Context e = node ? error_at("exceeded maximum template depth (" + std::to_string(max_escape_depth) + ")", *node, in)
                     : error_context("exceeded maximum template depth");
    return {e, dname};
  }
  Tree* t = derived(dname);
  if (!t) {
    auto copy = std::make_unique<Tree>(*it->second);
    copy->name = dname;
    t = copy.get();
    shared_.pool.push_back(std::move(copy));
    derived_[dname] = t;
  }
  ++shared_.depth;
  Context out = compute_out_ctx(c, *t);
  --shared_.depth;
  return {out, dname};
}

Context Escaper::compute_out_ctx(Context c, Tree& t) {
  auto [c1, ok] = escape_template_body(c, t);
  if (!ok && c1.state != State::error) {
    // The body calls itself: retry assuming it ends where the first attempt ended.
    auto [c2, ok2] = escape_template_body(c1, t);
    if (ok2) c1 = c2, ok = true;
  }
  if (!ok && c1.state != State::error) return error_context("cannot compute output context for template " + t.name);
  return c1;
}

// A recursive call inside the body is taken to end where the body started (the
// assumed output_ entry); the assumption holds only if the body really ends
// there, or the body never calls itself.
std::pair<Context, bool> Escaper::escape_template_body(Context c, Tree& t) {
  auto filter = [&](Escaper& e1, const Context& c1) {
    if (c1.state == State::error) return false;
    if (!e1.called_.count(t.name)) return true;
    return c == c1;
  };
  output_[t.name] = c;
  const Tree* saved = tree_;
  tree_ = &t;
  auto r = escape_list_conditionally(c, t.root, filter);
  tree_ = saved;
  return r;
}

// Edits are collected rather than made in place because a trial escape may be
// thrown away; they are applied once the whole set escaped without error.
void Escaper::commit(EscapedTemplate& out) {
  for (auto& [n, escapers] : action_edits_) ensure_pipeline_contains(*n->pipe, escapers);
  for (auto& [n, callee] : template_edits_) n->name = callee;
  for (auto& [n, text] : text_edits_) n->text = std::move(text);
  for (auto& [name, tree] : derived_) {
    for (auto& owned : shared_.pool) {
      if (owned.get() == tree) {
        out.trees[name] = std::move(owned);
        break;
      }
    }
  }
}

std::string error_text(const EscapeError& e, const std::string& name) {
  if (e.has_pos && e.tree)
    return "html/template:" + location(*static_cast<const Tree*>(e.tree), e.pos) + ": " + e.description;
  if (e.line) return "html/template:" + name + ":" + std::to_string(e.line) + ": " + e.description;
  return "html/template:" + name + ": " + e.description;
}

}  // namespace

base::Result<std::shared_ptr<const EscapedTemplate>> escape_template(const TreeSet& set, const std::string& name) {
  Shared shared{set, {}, 0};
  Escaper e(shared, nullptr);
  auto [c, dname] = e.escape_tree(Context{}, nullptr, nullptr, name);
  if (c.state == State::error) return make_error(Errc::escape, error_text(*c.err, name));
  if (c.state != State::text)
    return make_error(Errc::escape, "html/template:" + name + ": ends in a non-text context: " + c.to_string());
  auto out = std::make_shared<EscapedTemplate>();
  e.commit(*out);
  for (auto& [n, tree] : out->trees) plan(tree->root, out->trees);
  auto it = out->trees.find(name);
  if (it == out->trees.end())
    return make_error(Errc::escape, "html/template:" + name + ": internal error: no escaped tree");
  out->root = it->second.get();
  return std::shared_ptr<const EscapedTemplate>(std::move(out));
}

}  // namespace tmpl
