/*
 * Turns calls into JSON text. A token that starts a member or element calls separate() first, and
 * each token written sets the comma flag for the one after it.
 */
#include "lib/json/writer.h"

#include "lib/json/encode.h"

namespace json {

void Writer::separate() {
  if (need_comma_) out_ += ',';
}

void Writer::open(char bracket) {
  separate();
  out_ += bracket;
  need_comma_ = false;
}

void Writer::close(char bracket) {
  out_ += bracket;
  need_comma_ = true;
}

void Writer::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_ += ':';
  // Cleared so that the value's own separate() puts no comma after the colon.
  need_comma_ = false;
}

void Writer::string(std::string_view text) {
  separate();
  append_string(out_, text);
  need_comma_ = true;
}

void Writer::uint(std::uint64_t value) {
  separate();
  append_uint(out_, value);
  need_comma_ = true;
}

bool Writer::number(double value) {
  const size_t mark = out_.size();
  separate();
  if (!append_double(out_, value)) {
    out_.resize(mark);  // drop the comma too
    return false;
  }
  need_comma_ = true;
  return true;
}

}  // namespace json
