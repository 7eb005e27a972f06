// RouteTree: the table that maps a decoded request path to a registered route.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace http {

// One route parameter bound by a lookup; both views point into the tree and the path.
struct RouteParam {
  std::string_view name;
  std::string_view value;
};

// The most parameters one pattern may hold.
inline constexpr std::size_t max_route_params = 8;

// The outcome of a lookup: the route found, or none and perhaps a recommendation to
// redirect to the same path with its final "/" removed (or added).
struct RouteMatch {
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::size_t route = none;
  std::array<RouteParam, max_route_params> params{};
  std::size_t param_count = 0;
  bool trailing_slash_redirect = false;

  bool found() const noexcept { return route != none; }
};

// Patterns are "/"-separated segments, each either static text or ":name". Matching is
// byte for byte: a static segment beats a parameter at the same place (falling back to
// the parameter when the static branch leads nowhere), and a parameter takes one whole
// non-empty segment. Built before serving; lookups are read-only and thread-safe.
class RouteTree {
 public:
  RouteTree();
  ~RouteTree();
  RouteTree(RouteTree&&) noexcept;
  RouteTree& operator=(RouteTree&&) noexcept;

  // Adds `pattern` (it must begin with "/") as route number `route`. Fails with
  // invalid_argument when the pattern is malformed, already present, has more than
  // max_route_params parameters, or names a parameter differently from an earlier
  // pattern at the same place.
  base::Result<void> add(std::string_view pattern, std::size_t route);

  // Finds the route for `path`. The parameter values view `path`, which must outlive
  // the result. Without a match, recommends a trailing-slash redirect when the path
  // without its final "/" would match (a parameter then also taking an empty
  // segment), or when the path with a final "/" added matches.
  RouteMatch find(std::string_view path) const;

 private:
  struct Node;
  bool match(std::string_view path, bool allow_empty_params, RouteMatch& out) const;
  std::unique_ptr<Node> root_;
};

}  // namespace http
