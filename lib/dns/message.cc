#include "lib/dns/message.h"

#include <algorithm>

namespace dns {
namespace {

constexpr std::uint16_t class_in = 1;
constexpr std::size_t header_size = 12;
constexpr std::size_t max_name_bytes = 255;  // RFC 1035 section 2.3.4, on the wire
constexpr int max_chain = 8;
// Compression pointers followed in one name: a name has at most 127 labels, and a
// pointer is needed at most once after each. Without a bound a 64 KiB answer of
// pointers each to the one before costs a walk of the whole chain per record.
constexpr int max_pointers = 127;

// Reads big-endian numbers and names from one message, bounds-checked.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const noexcept { return ok_; }
  std::size_t position() const noexcept { return at_; }
  void seek(std::size_t at) noexcept { at_ = at; }

  std::uint16_t u16() {
    if (!need(2)) return 0;
    std::uint16_t v = static_cast<std::uint16_t>(bytes_[at_] << 8 | bytes_[at_ + 1]);
    at_ += 2;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t high = u16();
    return high << 16 | u16();
  }
  void skip(std::size_t n) {
    if (need(n)) at_ += n;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    if (!need(n)) return {};
    auto out = bytes_.subspan(at_, n);
    at_ += n;
    return out;
  }

  // The name at the current position (RFC 1035 section 4.1.4); the position moves past
  // its bytes here, not past what a pointer leads to. A pointer must point before the
  // label it ends, so every jump goes backwards and the walk ends.
  std::string name() {
    std::string text;
    std::size_t at = at_, wire = 0;
    std::size_t limit = at_;  // a pointer must point before this
    bool jumped = false;
    int pointers = 0;
    for (;;) {
      if (at >= bytes_.size()) return fail();
      const std::uint8_t length = bytes_[at];
      if ((length & 0xc0) == 0xc0) {
        if (at + 1 >= bytes_.size() || ++pointers > max_pointers) return fail();
        const std::size_t target = static_cast<std::size_t>(length & 0x3f) << 8 | bytes_[at + 1];
        if (target >= limit) return fail();
        if (!jumped) at_ = at + 2;
        jumped = true;
        limit = target;
        at = target;
        continue;
      }
      if (length & 0xc0) return fail();  // the extended label types of RFC 6891 are not names
      wire += length + 1;
      if (wire > max_name_bytes || at + 1 + length > bytes_.size()) return fail();
      if (length == 0) {
        if (!jumped) at_ = at + 1;
        return text;
      }
      if (!text.empty()) text += '.';
      append_label(text, bytes_.subspan(at + 1, length));
      at += 1 + length;
    }
  }

 private:
  bool need(std::size_t n) {
    if (ok_ && n <= bytes_.size() - at_) return true;
    ok_ = false;
    return false;
  }
  std::string fail() {
    ok_ = false;
    return {};
  }
  static void append_label(std::string& text, std::span<const std::uint8_t> label) {
    for (std::uint8_t c : label) {
      if (c > 0x20 && c < 0x7f && c != '.' && c != '\\') {
        text += static_cast<char>(c);
        continue;
      }
      text += '\\';
      text += static_cast<char>('0' + c / 100);
      text += static_cast<char>('0' + c / 10 % 10);
      text += static_cast<char>('0' + c % 10);
    }
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

bool known_answer_type(std::uint16_t type) {
  return type == static_cast<std::uint16_t>(Type::a) || type == static_cast<std::uint16_t>(Type::aaaa) ||
         type == static_cast<std::uint16_t>(Type::cname) || type == static_cast<std::uint16_t>(Type::ptr);
}

// One resource record's data into `record`; false when it is malformed.
bool read_data(Reader& in, std::uint16_t rdlength, Record& record) {
  const std::size_t end = in.position() + rdlength;
  switch (record.type) {
    case Type::a: {
      auto bytes = in.take(4);
      if (rdlength != 4 || !in.ok()) return false;
      record.address = netaddr::ipv4_address(bytes[0], bytes[1], bytes[2], bytes[3]);
      return true;
    }
    case Type::aaaa: {
      auto bytes = in.take(16);
      if (rdlength != 16 || !in.ok()) return false;
      std::copy(bytes.begin(), bytes.end(), record.address.bytes.begin());
      return true;
    }
    default:
      record.target = in.name();
      return in.ok() && in.position() == end;
  }
}

}  // namespace

std::optional<Message> parse_message(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  in.skip(2);  // id
  const std::uint16_t flags = in.u16();
  const std::uint16_t questions = in.u16(), answers = in.u16(), authorities = in.u16();
  in.skip(2);                                              // additional records: not read
  if (!in.ok() || !(flags & 0x8000)) return std::nullopt;  // not a response
  Message message;
  message.rcode = flags & 0xf;
  for (unsigned i = 0; i < questions; ++i) {
    in.name();
    in.skip(4);
  }
  for (unsigned i = 0; i < unsigned{answers} + authorities && in.ok(); ++i) {
    Record record;
    record.owner = in.name();
    const std::uint16_t type = in.u16(), klass = in.u16();
    const std::uint32_t ttl = in.u32();
    record.ttl = ttl & 0x80000000 ? 0 : ttl;  // RFC 2181 section 8: a TTL with its top bit set counts as 0
    const std::uint16_t rdlength = in.u16();
    if (!in.ok()) return std::nullopt;
    const std::size_t end = in.position() + rdlength;
    if (rdlength > bytes.size() - in.position()) return std::nullopt;
    if (i < answers && klass == class_in && known_answer_type(type)) {
      record.type = static_cast<Type>(type);
      if (!read_data(in, rdlength, record)) return std::nullopt;
      message.answers.push_back(std::move(record));
    } else if (i >= answers && klass == class_in && type == static_cast<std::uint16_t>(Type::soa)) {
      in.name();  // MNAME
      in.name();  // RNAME
      in.skip(16);
      const std::uint32_t minimum = in.u32();
      if (!in.ok() || in.position() != end) return std::nullopt;
      message.negative_ttl = std::min(record.ttl, minimum);
    }
    in.seek(end);
  }
  if (!in.ok()) return std::nullopt;
  return message;
}

Answer answer_for(const Message& message, std::string_view name, Type type) {
  Answer answer;
  answer.ttl = UINT32_MAX;
  std::string_view current = name;
  for (int links = 0; links <= max_chain; ++links) {
    const Record* alias = nullptr;
    for (const Record& r : message.answers) {
      if (!same_name(r.owner, current)) continue;
      if (r.type == type) {
        answer.records.push_back(&r);
        answer.ttl = std::min(answer.ttl, r.ttl);
      } else if (r.type == Type::cname && !alias) {
        alias = &r;
      }
    }
    if (!answer.records.empty() || !alias) break;
    answer.ttl = std::min(answer.ttl, alias->ttl);
    current = alias->target;
  }
  if (answer.records.empty()) answer.ttl = 0;
  return answer;
}

bool same_name(std::string_view a, std::string_view b) noexcept {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_host_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  char previous = '.';
  for (char c : name) {
    if (c == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else {
      const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!letter_or_digit && c != '_' && (c != '-' || label == 0)) return false;
      if (++label > 63) return false;
    }
    previous = c;
  }
  return label > 0 && previous != '-';
}

}  // namespace dns
