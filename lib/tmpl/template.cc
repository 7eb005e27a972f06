#include "lib/tmpl/template.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "lib/base/errno_text.h"
#include "lib/base/go_quote.h"
#include "lib/tmpl/escaper.h"
#include "lib/tmpl/exec.h"
#include "lib/tmpl/node.h"
#include "lib/tmpl/parser.h"
#include "lib/tmpl/plan.h"

namespace tmpl {

struct Template::Impl {
  // A template escaped on first use: once, whichever thread gets there first.
  struct Entry {
    std::string_view name;  // its key
    std::once_flag once;
    std::shared_ptr<const EscapedTemplate> escaped;
    base::Error error;
  };
  std::string name;
  Mode mode = Mode::html;
  TreeSet trees;
  mutable std::map<std::string, Entry, std::less<>> entries;  // html mode; keys fixed at parse

  // The escaped template `wanted`, or nullptr with `error` set.
  const EscapedTemplate* escaped(std::string_view wanted, base::Error& error) const {
    auto it = entries.find(wanted);
    if (it == entries.end()) {
      error = make_error(Errc::undefined, "html/template: " + base::go_quoted(wanted) + " is undefined");
      return nullptr;
    }
    Entry& e = it->second;
    std::call_once(e.once, [&] {
      auto r = escape_template(trees, std::string(e.name));
      if (r)
        e.escaped = *r;
      else
        e.error = r.error();
    });
    if (!e.escaped) error = e.error;
    return e.escaped.get();
  }
};

namespace {

// Plans each tree or, in html mode, makes a slot for each template's escaped form,
// which is planned when it is made (the source trees are never executed).
std::shared_ptr<const Template::Impl> finish(std::shared_ptr<Template::Impl> impl) {
  if (impl->mode == Template::Mode::html)
    for (auto& [name, tree] : impl->trees) {
      auto entry = impl->entries.try_emplace(name).first;
      entry->second.name = entry->first;
    }
  else
    for (auto& [name, tree] : impl->trees) plan(tree->root, impl->trees);
  return impl;
}

TreeSet copy_trees(const TreeSet& set) {
  TreeSet out;
  for (const auto& [name, tree] : set) out[name] = std::make_unique<Tree>(*tree);
  return out;
}

std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

base::Result<std::string> read_file(const std::string& path) {
  auto sys_error = [&](const char* op) {
    int err = errno;
    return base::Error{std::error_code(err, std::system_category()),
                       std::string(op) + " " + path + ": " + base::errno_text(err)};
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sys_error("open");
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error e = sys_error("read");
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

base::Result<Template> Template::parse(std::string name, std::string_view text, Mode mode) {
  auto impl = std::make_shared<Impl>();
  impl->name = name;
  impl->mode = mode;
  auto r = parse_into(impl->trees, name, text);
  if (!r) return r.error();
  return Template(finish(std::move(impl)));
}

base::Result<Template> Template::add(std::string name, std::string_view text) const {
  auto impl = std::make_shared<Impl>();
  impl->name = impl_->name;
  impl->mode = impl_->mode;
  impl->trees = copy_trees(impl_->trees);
  auto r = parse_into(impl->trees, name, text);
  if (!r) return r.error();
  return Template(finish(std::move(impl)));
}

base::Result<void> Template::execute(std::string_view name, const Value& data, std::string& out) const {
  if (impl_->mode == Mode::text) {
    auto it = impl_->trees.find(name);
    if (it == impl_->trees.end())
      return make_error(Errc::undefined, "template: no template " + base::go_quoted(name) +
                                             " associated with template " + base::go_quoted(impl_->name));
    return tmpl::execute(*it->second, data, false, out);
  }
  base::Error error;
  const EscapedTemplate* escaped = impl_->escaped(name, error);
  if (!escaped) return error;
  return tmpl::execute(*escaped->root, data, true, out);
}

base::Result<void> Template::prepare(std::string_view name) const {
  if (impl_->mode == Mode::text) {
    if (impl_->trees.find(name) != impl_->trees.end()) return {};
    return make_error(Errc::undefined, "template: no template " + base::go_quoted(name) + " associated with template " +
                                           base::go_quoted(impl_->name));
  }
  base::Error error;
  if (!impl_->escaped(name, error)) return error;
  return {};
}

const std::string& Template::name() const noexcept { return impl_->name; }

std::vector<std::string> Template::names() const {
  std::vector<std::string> out;
  for (const auto& [name, tree] : impl_->trees) out.push_back(name);
  return out;
}

base::Result<Template> parse_files(const std::vector<std::string>& paths) {
  if (paths.empty()) return make_error(Errc::parse, "html/template: no files named in call to ParseFiles");
  auto impl = std::make_shared<Template::Impl>();
  impl->name = base_name(paths[0]);
  for (const std::string& path : paths) {
    auto text = read_file(path);
    if (!text) return text.error();
    auto r = parse_into(impl->trees, base_name(path), *text);
    if (!r) return r.error();
  }
  return Template(finish(std::move(impl)));
}

}  // namespace tmpl
