#include "lib/http/h2/request_target.h"

namespace http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool split_target(std::string_view target, std::string& path, std::string& raw_query) {
  size_t query_at = target.find('?');
  std::string_view encoded = target.substr(0, query_at);
  raw_query.assign(query_at == std::string_view::npos ? std::string_view() : target.substr(query_at + 1));
  path.clear();
  path.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path.push_back(encoded[i]);
      continue;
    }
    if (encoded.size() - i < 3) return false;
    int high = hex_value(encoded[i + 1]), low = hex_value(encoded[i + 2]);
    if (high < 0 || low < 0) return false;
    path.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

}  // namespace http
