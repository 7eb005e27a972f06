#include "lib/base/errno_text.h"

#include <cstring>

#include "lib/base/ascii.h"

namespace base {

std::string errno_text(int err) {
  if (err == 0) return {};
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
  const bool acronym = text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z';
  if (!text.empty() && !acronym) text[0] = ascii_lower(text[0]);
  return text;
}

}  // namespace base
