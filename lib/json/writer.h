// Writer: builds one compact JSON document into a string, placing the commas and colons.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

// Calls must form a well-formed document: inside an object every value follows a
// key(); the writer does not check this. Nothing is written between tokens: no blank,
// no newline. Values are encoded as encode.h describes.
class Writer {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Writes `name` and the colon; the next call writes its value.
  void key(std::string_view name);
  void string(std::string_view text);
  void uint(std::uint64_t value);
  // Writes `value`, or nothing and returns false when it is not finite (the document
  // is then unfinished and should be dropped).
  [[nodiscard]] bool number(double value);

 private:
  void separate();
  void open(char bracket);
  void close(char bracket);

  std::string& out_;
  // Whether the next member or element needs a comma before it. One flag serves every
  // depth: a container that is closed always had a value written into its parent's
  // slot, and one that is opened always starts empty.
  bool need_comma_ = false;
};

}  // namespace json
