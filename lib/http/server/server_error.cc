/*
 * Turns ServerErrc values into std::error_code with fixed texts, through one category object that
 * codes and comparisons share.
 */
#include "lib/http/server/server_error.h"

#include <string>

namespace http {
namespace {

class ServerCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "http.server"; }
  std::string message(int code) const override {
    switch (static_cast<ServerErrc>(code)) {
      case ServerErrc::server_closed:
        return "http: Server closed";
      case ServerErrc::already_serving:
        return "http: Server is already serving";
      case ServerErrc::deadline_exceeded:
        return "context deadline exceeded";
    }
    // An error_code can carry any int, zero included, so values outside the enum end here.
    return "http: unknown server error";
  }
};

}  // namespace

const std::error_category& server_category() noexcept {
  // Categories compare by address, so there must be a single object; a static local is built once,
  // even with several threads calling.
  static const ServerCategory category;
  return category;
}

std::error_code make_error_code(ServerErrc e) noexcept { return {static_cast<int>(e), server_category()}; }

base::Error server_closed_error() {
  // The enum converts implicitly because the header specializes is_error_code_enum for it.
  std::error_code code = ServerErrc::server_closed;
  return base::Error{code, code.message()};
}

bool is_server_closed(const base::Error& e) noexcept { return e.code == ServerErrc::server_closed; }

}  // namespace http
