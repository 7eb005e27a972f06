/*
 * Joins tag, text and a missing newline in one string before handing it over.
 */
#include "lib/http/debug_log.h"

#include "lib/base/fd_write.h"

namespace http {

void DebugLog::print(std::string_view text) const {
  if (!enabled_) return;
  std::string line = tag_;
  line += text;
  if (text.empty() || text.back() != '\n') line += '\n';
  base::write_fully(fd_, line);
}

}  // namespace http
