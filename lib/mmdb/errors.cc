#include "lib/mmdb/errors.h"

namespace mmdb {
namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "mmdb"; }
  std::string message(int code) const override {
    switch (static_cast<Errc>(code)) {
      case Errc::invalid_database:
        return "invalid MaxMind DB file";
      case Errc::closed_database:
        return "closed database";
      case Errc::nil_address:
        return "no address";
      case Errc::ipv6_in_ipv4_database:
        return "IPv6 address in an IPv4-only database";
      case Errc::type_mismatch:
        return "value does not fit its field";
      case Errc::too_large:
        return "too large to encode";
      case Errc::copy_folder:
        return "the folder cannot keep the copy";
    }
    return "unknown mmdb error";
  }
};

}  // namespace

const std::error_category& error_category() noexcept {
  static const Category category;
  return category;
}

base::Error system_error(int err, std::string message) {
  return base::Error{std::error_code(err, std::system_category()), std::move(message)};
}

}  // namespace mmdb
