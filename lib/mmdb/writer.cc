// Writes the MaxMind DB file format, version 2.0 (see reader.cc for the layout).
#include "lib/mmdb/writer.h"

#include <bit>
#include <charconv>
#include <cstring>

#include "lib/mmdb/errors.h"

namespace mmdb {
namespace {

constexpr std::uint8_t metadata_marker[] = {0xAB, 0xCD, 0xEF, 'M', 'a', 'x', 'M', 'i', 'n', 'd', '.', 'c', 'o', 'm'};
constexpr std::uint64_t separator_size = 16;

void append_be(std::vector<std::uint8_t>& out, std::uint64_t v, unsigned n) {
  for (unsigned i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

unsigned significant_bytes(std::uint64_t v) {
  unsigned n = 0;
  while (v) ++n, v >>= 8;
  return n;
}

void append_bytes(std::vector<std::uint8_t>& out, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// Scalars only; containers are written by their callers.
void encode_scalar(const Value& value, std::vector<std::uint8_t>& out) {
  struct Visitor {
    std::vector<std::uint8_t>& out;
    void operator()(const std::string& s) const {
      encode_control(out, Type::String, s.size());
      append_bytes(out, s.data(), s.size());
    }
    void operator()(double d) const {
      encode_control(out, Type::Double, 8);
      append_be(out, std::bit_cast<std::uint64_t>(d), 8);
    }
    void operator()(float f) const {
      encode_control(out, Type::Float, 4);
      append_be(out, std::bit_cast<std::uint32_t>(f), 4);
    }
    void operator()(const Bytes& b) const {
      encode_control(out, Type::Bytes, b.data.size());
      append_bytes(out, b.data.data(), b.data.size());
    }
    void uint(Type t, std::uint64_t v) const {
      encode_control(out, t, significant_bytes(v));
      append_be(out, v, significant_bytes(v));
    }
    void operator()(std::uint16_t v) const { uint(Type::Uint16, v); }
    void operator()(std::uint32_t v) const { uint(Type::Uint32, v); }
    void operator()(std::uint64_t v) const { uint(Type::Uint64, v); }
    void operator()(std::int32_t v) const {
      // Non-negative values drop leading zero bytes; negative ones need all four.
      uint(Type::Int32, static_cast<std::uint32_t>(v));
    }
    void operator()(const Uint128& u) const {
      const unsigned n = u.high ? 8 + significant_bytes(u.high) : significant_bytes(u.low);
      encode_control(out, Type::Uint128, n);
      if (u.high) {
        append_be(out, u.high, n - 8);
        append_be(out, u.low, 8);
      } else {
        append_be(out, u.low, n);
      }
    }
    void operator()(bool b) const { encode_control(out, Type::Bool, b ? 1 : 0); }
    void operator()(const Value::Map&) const {}
    void operator()(const Value::Array&) const {}
  };
  std::visit(Visitor{out}, value.data);
}

void encode_into(const Value& value, std::vector<std::uint8_t>& out) {
  if (const auto* map = std::get_if<Value::Map>(&value.data)) {
    encode_control(out, Type::Map, map->size());
    for (const auto& [k, v] : *map) {
      encode_scalar(Value(k), out);
      encode_into(v, out);
    }
  } else if (const auto* array = std::get_if<Value::Array>(&value.data)) {
    encode_control(out, Type::Array, array->size());
    for (const auto& v : *array) encode_into(v, out);
  } else {
    encode_scalar(value, out);
  }
}

}  // namespace

void encode_control(std::vector<std::uint8_t>& out, Type type, std::uint64_t size) {
  const auto t = static_cast<unsigned>(type);
  std::uint8_t size_bits;
  unsigned extra = 0;
  std::uint64_t rest = 0;
  if (size < 29) {
    size_bits = static_cast<std::uint8_t>(size);
  } else if (size < 285) {
    size_bits = 29, extra = 1, rest = size - 29;
  } else if (size < 65821) {
    size_bits = 30, extra = 2, rest = size - 285;
  } else {
    size_bits = 31, extra = 3, rest = size - 65821;
  }
  out.push_back(static_cast<std::uint8_t>(((t <= 7 ? t : 0) << 5) | size_bits));
  if (t > 7) out.push_back(static_cast<std::uint8_t>(t - 7));
  append_be(out, rest, extra);
}

void encode_pointer(std::vector<std::uint8_t>& out, std::uint64_t offset) {
  constexpr std::uint8_t pointer = 1 << 5;
  if (offset < 2048) {
    out.push_back(static_cast<std::uint8_t>(pointer | (offset >> 8)));
    append_be(out, offset, 1);
  } else if (offset < 526336) {
    const std::uint64_t v = offset - 2048;
    out.push_back(static_cast<std::uint8_t>(pointer | (1 << 3) | (v >> 16)));
    append_be(out, v, 2);
  } else if (offset < 134744064) {
    const std::uint64_t v = offset - 526336;
    out.push_back(static_cast<std::uint8_t>(pointer | (2 << 3) | (v >> 24)));
    append_be(out, v, 3);
  } else {
    out.push_back(pointer | (3 << 3));
    append_be(out, offset, 4);
  }
}

std::vector<std::uint8_t> encode(const Value& value) {
  std::vector<std::uint8_t> out;
  encode_into(value, out);
  return out;
}

std::vector<std::uint8_t> assemble(const std::vector<std::uint8_t>& tree, const std::vector<std::uint8_t>& data,
                                   const std::vector<std::uint8_t>& metadata) {
  std::vector<std::uint8_t> out(tree);
  out.resize(out.size() + separator_size, 0);
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), std::begin(metadata_marker), std::end(metadata_marker));
  out.insert(out.end(), metadata.begin(), metadata.end());
  return out;
}

std::optional<Network> parse_network(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = netaddr::parse_address(text.substr(0, slash));
  const std::string_view digits = text.substr(slash + 1);
  unsigned length = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (!address || ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  Network n{*address, length, text.substr(0, slash).find(':') == std::string_view::npos};
  const unsigned skip = n.ipv4 ? 96 : 0;
  if (length > 128 - skip) return std::nullopt;
  for (unsigned i = skip + length; i < 128; ++i)
    if ((n.address.bytes[i >> 3] >> (7 - (i & 7))) & 1u) return std::nullopt;
  return n;
}

Writer::Writer(WriterOptions options) : options_(std::move(options)), nodes_(1) {}

base::Result<void> Writer::insert(const Network& network, const Value& value) {
  std::uint8_t bits[16] = {};
  unsigned length = network.length;
  if (options_.ip_version == 4) {
    if (!network.ipv4) return make_error(Errc::too_large, "an IPv6 network cannot go into an IPv4 tree");
    std::memcpy(bits, network.address.bytes.data() + 12, 4);
  } else if (network.ipv4) {
    std::memcpy(bits + 12, network.address.bytes.data() + 12, 4);
    length += 96;
  } else {
    std::memcpy(bits, network.address.bytes.data(), 16);
  }
  const std::uint64_t offset = place(value);
  if (data_.size() > 0xffffffffu) return make_error(Errc::too_large, "the data section is larger than 4 GiB");
  set(nodes_, bits, length, Ref{Ref::data, offset});
  return {};
}

std::uint64_t Writer::place(const Value& value) {
  std::vector<std::uint8_t> bytes;
  encode_inner(value, bytes);
  std::string key(bytes.begin(), bytes.end());
  if (auto it = placed_.find(key); it != placed_.end()) return it->second;
  const std::uint64_t offset = data_.size();
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  placed_.emplace(std::move(key), offset);
  return offset;
}

void Writer::encode_inner(const Value& value, std::vector<std::uint8_t>& out) {
  auto child = [&](const Value& v) {
    const auto* s = std::get_if<std::string>(&v.data);
    const auto* m = std::get_if<Value::Map>(&v.data);
    const auto* a = std::get_if<Value::Array>(&v.data);
    const bool shared = (s && s->size() >= 4) || (m && !m->empty()) || (a && !a->empty());
    if (options_.pointers && shared)
      encode_pointer(out, place(v));
    else
      encode_inner(v, out);
  };
  if (const auto* map = std::get_if<Value::Map>(&value.data)) {
    encode_control(out, Type::Map, map->size());
    for (const auto& [k, v] : *map) {
      child(Value(k));
      child(v);
    }
  } else if (const auto* array = std::get_if<Value::Array>(&value.data)) {
    encode_control(out, Type::Array, array->size());
    for (const auto& v : *array) child(v);
  } else {
    encode_scalar(value, out);
  }
}

// Makes `ref` the record for the network of `length` leading `bits`, splitting
// records on the way into nodes whose two halves keep the value they replace.
void Writer::set(std::vector<Node>& nodes, const std::uint8_t* bits, unsigned length, Ref ref) {
  if (length == 0) {
    nodes[0].child[0] = nodes[0].child[1] = ref;
    return;
  }
  std::size_t node = 0;
  for (unsigned i = 0;; ++i) {
    const unsigned bit = (bits[i >> 3] >> (7 - (i & 7))) & 1u;
    if (i + 1 == length) {
      nodes[node].child[bit] = ref;
      return;
    }
    const Ref next = nodes[node].child[bit];
    if (next.kind == Ref::node) {
      node = static_cast<std::size_t>(next.index);
      continue;
    }
    nodes.push_back(Node{{next, next}});
    nodes[node].child[bit] = Ref{Ref::node, nodes.size() - 1};
    node = nodes.size() - 1;
  }
}

std::vector<Writer::Node> Writer::with_aliases() const {
  std::vector<Node> nodes = nodes_;
  if (options_.ip_version != 6 || !options_.ipv4_aliases) return nodes;
  Ref ipv4 = Ref{Ref::node, 0};
  for (int i = 0; i < 96 && ipv4.kind == Ref::node; ++i) ipv4 = nodes[static_cast<std::size_t>(ipv4.index)].child[0];
  if (ipv4.kind == Ref::empty) return nodes;
  const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const std::uint8_t six_to_four[16] = {0x20, 0x02};
  set(nodes, mapped, 96, ipv4);
  set(nodes, six_to_four, 16, ipv4);
  return nodes;
}

Value Writer::metadata(std::uint64_t node_count) const {
  Value::Map description;
  for (const auto& [lang, text] : options_.description) description.emplace_back(lang, text);
  Value::Array languages;
  for (const auto& lang : options_.languages) languages.emplace_back(lang);
  return Value::Map{
      {"binary_format_major_version", std::uint16_t{2}},
      {"binary_format_minor_version", std::uint16_t{0}},
      {"build_epoch", options_.build_epoch},
      {"database_type", options_.database_type},
      {"description", std::move(description)},
      {"ip_version", static_cast<std::uint16_t>(options_.ip_version)},
      {"languages", std::move(languages)},
      {"node_count", static_cast<std::uint32_t>(node_count)},
      {"record_size", static_cast<std::uint16_t>(record_size(node_count))},
  };
}

unsigned Writer::record_size(std::uint64_t node_count) const {
  if (options_.record_size != 0) return options_.record_size;
  const std::uint64_t largest = node_count + separator_size + data_.size();
  for (unsigned rs : {24u, 28u})
    if (largest < (std::uint64_t{1} << rs)) return rs;
  return 32;
}

base::Result<Sections> Writer::build() const {
  const std::vector<Node> nodes = with_aliases();
  // Number the reachable nodes breadth first; the root is node 0 and a node shared
  // through an alias gets one number.
  std::vector<std::int64_t> number(nodes.size(), -1);
  std::vector<std::size_t> order{0};
  number[0] = 0;
  for (std::size_t i = 0; i < order.size(); ++i)
    for (const Ref& r : nodes[order[i]].child)
      if (r.kind == Ref::node && number[r.index] < 0) {
        number[r.index] = static_cast<std::int64_t>(order.size());
        order.push_back(static_cast<std::size_t>(r.index));
      }
  const std::uint64_t node_count = order.size();
  const unsigned rs = record_size(node_count);
  if (rs != 24 && rs != 28 && rs != 32) return make_error(Errc::too_large, "record size must be 24, 28 or 32");
  if (node_count + separator_size + data_.size() >= (std::uint64_t{1} << rs))
    return make_error(Errc::too_large, "the records are too small for this tree and data");
  Sections out;
  out.node_count = node_count;
  for (std::size_t index : order) {
    std::uint64_t rec[2];
    for (int b = 0; b < 2; ++b) {
      const Ref& r = nodes[index].child[b];
      rec[b] = r.kind == Ref::empty  ? node_count
               : r.kind == Ref::node ? static_cast<std::uint64_t>(number[r.index])
                                     : node_count + separator_size + r.index;
    }
    if (rs == 28) {
      append_be(out.tree, rec[0] & 0xffffff, 3);
      out.tree.push_back(static_cast<std::uint8_t>(((rec[0] >> 24) << 4) | (rec[1] >> 24)));
      append_be(out.tree, rec[1] & 0xffffff, 3);
    } else {
      append_be(out.tree, rec[0], rs / 8);
      append_be(out.tree, rec[1], rs / 8);
    }
  }
  out.data = data_;
  out.metadata = encode(metadata(node_count));
  return out;
}

base::Result<std::vector<std::uint8_t>> Writer::serialize() const {
  auto sections = build();
  if (!sections) return sections.error();
  return assemble(sections->tree, sections->data, sections->metadata);
}

}  // namespace mmdb
