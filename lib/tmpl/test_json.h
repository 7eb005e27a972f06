// Test helper: a Value read from JSON text (strings "hex:..." stand for raw bytes).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/utf8.h"
#include "lib/tmpl/value.h"

namespace tmpl {

struct JsonValue {
  Value value;
  explicit JsonValue(std::string_view json) : s_(json) { value = parse(); }

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  unsigned hex4() {
    unsigned v = std::stoul(std::string(s_.substr(i_, 4)), nullptr, 16);
    i_ += 4;
    return v;
  }
  std::string string() {
    std::string out;
    ++i_;  // opening quote
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = s_[i_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          char32_t r = hex4();
          if (r >= 0xD800 && r < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            i_ += 2;
            r = 0x10000 + ((r - 0xD800) << 10) + (hex4() - 0xDC00);
          }
          base::append_utf8(out, r);
          break;
        }
        default:
          out += e;
      }
    }
    ++i_;
    if (out.starts_with("hex:")) {
      std::string raw;
      for (std::size_t k = 4; k + 1 < out.size(); k += 2)
        raw += static_cast<char>(std::stoi(out.substr(k, 2), nullptr, 16));
      return raw;
    }
    return out;
  }
  Value parse() {
    space();
    char c = s_[i_];
    if (c == '"') return Value::text(string());
    if (c == '[') {
      ++i_;
      std::vector<Value> items;
      for (space(); s_[i_] != ']'; space()) {
        items.push_back(parse());
        space();
        if (s_[i_] == ',') ++i_;
      }
      ++i_;
      return Value::list(std::move(items));
    }
    if (c == '{') {
      ++i_;
      std::vector<Value::Entry> entries;
      for (space(); s_[i_] != '}'; space()) {
        Value key = Value::text(string());
        space();
        ++i_;  // ':'
        entries.push_back({std::move(key), parse()});
        space();
        if (s_[i_] == ',') ++i_;
      }
      ++i_;
      return Value::map(std::move(entries));
    }
    if (s_.substr(i_).starts_with("true")) return i_ += 4, Value(true);
    if (s_.substr(i_).starts_with("false")) return i_ += 5, Value(false);
    if (s_.substr(i_).starts_with("null")) return i_ += 4, Value();
    std::size_t used = 0;
    double d = std::stod(std::string(s_.substr(i_)), &used);
    i_ += used;
    return Value(d);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace tmpl
