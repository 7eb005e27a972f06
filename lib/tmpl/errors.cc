#include "lib/tmpl/errors.h"

namespace tmpl {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tmpl"; }
  std::string message(int code) const override {
    switch (static_cast<Errc>(code)) {
      case Errc::parse:
        return "template parse error";
      case Errc::escape:
        return "template escaping error";
      case Errc::exec:
        return "template execution error";
      case Errc::undefined:
        return "template undefined";
    }
    return "template error";
  }
};

}  // namespace

const std::error_category& category() noexcept {
  static const Category c;
  return c;
}

}  // namespace tmpl
