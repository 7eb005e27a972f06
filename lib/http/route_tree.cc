#include "lib/http/route_tree.h"

#include <utility>

namespace http {

struct RouteTree::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::size_t route = RouteMatch::none;

  const Node* static_child(std::string_view segment) const {
    for (const auto& [text, child] : statics)
      if (text == segment) return child.get();
    return nullptr;
  }
};

namespace {

base::Error bad_pattern(std::string_view pattern, std::string_view why) {
  return base::make_error(std::errc::invalid_argument,
                          "route pattern " + std::string(pattern) + ": " + std::string(why));
}

// Walks `rest` (the path after the "/" that opens the current segment) from `node`.
// Recursion is bounded by the depth of the tree, not by the path.
template <class Node>
bool match_from(const Node& node, std::string_view rest, bool allow_empty_params, RouteMatch& out) {
  const std::size_t slash = rest.find('/');
  const bool last = slash == std::string_view::npos;
  const std::string_view segment = rest.substr(0, slash);
  const std::string_view tail = last ? std::string_view() : rest.substr(slash + 1);
  auto descend = [&](const Node& child) {
    if (!last) return match_from(child, tail, allow_empty_params, out);
    if (child.route == RouteMatch::none) return false;
    out.route = child.route;
    return true;
  };
  if (const Node* child = node.static_child(segment); child && descend(*child)) return true;
  if (node.param && (allow_empty_params || !segment.empty()) && out.param_count < max_route_params) {
    out.params[out.param_count++] = RouteParam{node.param_name, segment};
    if (descend(*node.param)) return true;
    --out.param_count;
  }
  return false;
}

}  // namespace

RouteTree::RouteTree() : root_(std::make_unique<Node>()) {}
RouteTree::~RouteTree() = default;
RouteTree::RouteTree(RouteTree&&) noexcept = default;
RouteTree& RouteTree::operator=(RouteTree&&) noexcept = default;

base::Result<void> RouteTree::add(std::string_view pattern, std::size_t route) {
  if (pattern.empty() || pattern.front() != '/') return bad_pattern(pattern, "must begin with \"/\"");
  Node* node = root_.get();
  std::size_t params = 0;
  std::string_view rest = pattern.substr(1);
  for (bool more = true; more;) {
    const std::size_t slash = rest.find('/');
    more = slash != std::string_view::npos;
    const std::string_view segment = rest.substr(0, slash);
    rest = more ? rest.substr(slash + 1) : std::string_view();
    if (!segment.empty() && segment.front() == ':') {
      const std::string_view name = segment.substr(1);
      if (name.empty()) return bad_pattern(pattern, "parameter without a name");
      if (++params > max_route_params) return bad_pattern(pattern, "too many parameters");
      if (node->param && node->param_name != name)
        return bad_pattern(pattern, "parameter :" + std::string(name) + " conflicts with :" + node->param_name);
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(name);
      }
      node = node->param.get();
      continue;
    }
    Node* child = const_cast<Node*>(node->static_child(segment));
    if (!child) child = node->statics.emplace_back(std::string(segment), std::make_unique<Node>()).second.get();
    node = child;
  }
  if (node->route != RouteMatch::none) return bad_pattern(pattern, "registered twice");
  node->route = route;
  return {};
}

bool RouteTree::match(std::string_view path, bool allow_empty_params, RouteMatch& out) const {
  if (path.empty() || path.front() != '/') return false;
  return match_from(*root_, path.substr(1), allow_empty_params, out);
}

RouteMatch RouteTree::find(std::string_view path) const {
  RouteMatch found;
  if (match(path, false, found)) return found;
  RouteMatch other;
  if (path.size() > 1 && path.back() == '/') {
    other.trailing_slash_redirect = match(path.substr(0, path.size() - 1), true, other);
  } else if (!path.empty()) {
    // Only misses pay for the copy.
    other.trailing_slash_redirect = match(std::string(path) + "/", false, other);
  }
  RouteMatch result;
  result.trailing_slash_redirect = other.trailing_slash_redirect;
  return result;
}

}  // namespace http
