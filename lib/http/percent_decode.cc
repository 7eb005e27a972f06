#include "lib/http/percent_decode.h"

#include <algorithm>

#include "lib/base/hex.h"

namespace http {
bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t escape = std::min(in.find('%', i), in.size());
    out.append(in.substr(i, escape - i));  // the bytes up to the next escape, at once
    if (escape == in.size()) break;
    if (in.size() - escape < 3) return false;
    int hi = base::hex_value(in[escape + 1]), lo = base::hex_value(in[escape + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i = escape + 3;
  }
  return true;
}

}  // namespace http
