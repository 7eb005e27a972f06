#include "lib/http/h2/request_target.h"

#include "lib/http/percent_decode.h"

namespace http {

bool split_target(std::string_view target, std::string& path, std::string& raw_query) {
  size_t query_at = target.find('?');
  raw_query.assign(query_at == std::string_view::npos ? std::string_view() : target.substr(query_at + 1));
  return percent_decode(target.substr(0, query_at), path);
}

}  // namespace http
