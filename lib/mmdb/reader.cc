// The file layout follows the MaxMind DB file format, version 2.0: a binary search
// tree of node_count nodes (two records of record_size bits each), a 16-byte zero
// separator, the data section, then "\xAB\xCD\xEFMaxMind.com" and the metadata map.
#include "lib/mmdb/reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "lib/base/errno_text.h"

namespace mmdb {
namespace {

constexpr std::uint8_t metadata_marker[] = {0xAB, 0xCD, 0xEF, 'M', 'a', 'x', 'M', 'i', 'n', 'd', '.', 'c', 'o', 'm'};
constexpr std::size_t separator_size = 16;

// The last occurrence of the marker: the metadata follows it.
std::optional<std::size_t> find_metadata_marker(const std::uint8_t* file, std::size_t size) {
  constexpr std::size_t n = sizeof metadata_marker;
  if (size < n) return std::nullopt;
  for (std::size_t at = size - n + 1; at-- > 0;) {
    const void* hit = memrchr(file, metadata_marker[0], at + 1);
    if (!hit) return std::nullopt;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - file);
    if (std::memcmp(file + at, metadata_marker, n) == 0) return at;
  }
  return std::nullopt;
}

}  // namespace

// The handle keeps a private copy of the file in anonymous memory rather than a shared
// mapping of it: a mapped file that someone rewrites in place changes the answers under
// the handle, and one that is truncated raises SIGBUS on the next lookup. With a copy,
// nothing done to the file after open() reaches the handle.
base::Result<std::unique_ptr<Reader>> Reader::open(const std::string& path, const std::string& copy_folder) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files ignore it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    return system_error(err, fmt::format("open {}: {}", path, base::errno_text(err)));
  }
  auto copy = copy_folder.empty() ? FileCopy::read(fd, path) : FileCopy::read_into_folder(fd, path, copy_folder);
  ::close(fd);  // the copy holds the data; the descriptor is not needed any more
  if (!copy) return copy.error();
  auto reader = load(copy->data(), copy->size());
  if (reader) (*reader)->copy_ = std::move(*copy);
  return reader;
}

base::Result<std::unique_ptr<Reader>> Reader::from_bytes(std::span<const std::uint8_t> bytes) {
  return load(bytes.data(), bytes.size());
}

base::Result<std::unique_ptr<Reader>> Reader::load(const std::uint8_t* file, std::size_t size) {
  const auto marker = find_metadata_marker(file, size);
  if (!marker) return make_error(Errc::invalid_database, "error opening database: invalid MaxMind DB file");
  std::unique_ptr<Reader> r(new Reader());
  const std::size_t metadata_start = *marker + sizeof metadata_marker;
  Decoder decoder(file + metadata_start, size - metadata_start);
  std::size_t offset = 0;
  if (!decoder.decode(offset, r->metadata_, 0)) return decoder.error();
  const Metadata& m = r->metadata_;
  // A product beyond 64 bits describes a tree larger than any file.
  std::uint64_t tree_bits = 0;
  const bool overflow = __builtin_mul_overflow(m.node_count, m.record_size, &tree_bits);
  const std::uint64_t tree_size = tree_bits / 4;
  if (overflow || tree_size + separator_size > *marker)
    return make_error(Errc::invalid_database, "the MaxMind DB contains invalid metadata");
  if (m.record_size != 24 && m.record_size != 28 && m.record_size != 32)
    return make_error(Errc::invalid_database, fmt::format("unknown record size: {}", m.record_size));
  static std::atomic<std::uint64_t> sources{0};
  r->source_ = ++sources;
  r->file_ = file;
  r->file_size_ = size;
  r->node_count_ = m.node_count;
  r->record_size_ = static_cast<unsigned>(m.record_size);
  r->data_ = file + static_cast<std::size_t>(tree_size) + separator_size;
  r->data_size_ = *marker - static_cast<std::size_t>(tree_size) - separator_size;
  // The IPv4 subtree of an IPv6 tree sits at ::/96: follow 96 zero bits once, here.
  if (m.ip_version == 6) {
    std::uint64_t node = 0;
    unsigned depth = 0;
    for (; depth < 96 && node < r->node_count_; ++depth) node = r->record(node, 0);
    r->ipv4_start_ = node;
    r->ipv4_depth_ = depth;
  }
  return r;
}

Reader::~Reader() { (void)close(); }

base::Result<void> Reader::close() {
  if (!file_) return {};
  file_ = nullptr;
  data_ = nullptr;
  data_size_ = 0;
  metadata_ = Metadata{};
  return copy_.release();
}

namespace {

// Node layouts: 24 bits, two 3-byte records; 28 bits, 3 bytes each with the middle
// byte's high nibble leading the left record and its low nibble the right one;
// 32 bits, two 4-byte records. All big-endian.
template <unsigned RecordSize>
std::uint64_t record_at(const std::uint8_t* tree, std::uint64_t node, unsigned bit) noexcept {
  const std::uint8_t* p = tree + node * (RecordSize / 4);
  if constexpr (RecordSize == 24) {
    p += bit * 3;
    return (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[1]} << 8) | p[2];
  } else if constexpr (RecordSize == 28) {
    const std::uint64_t high = bit ? (p[3] & 0x0fu) : (p[3] >> 4);
    p += bit * 4;
    return (high << 24) | (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[1]} << 8) | p[2];
  } else {
    p += bit * 4;
    return (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) | (std::uint64_t{p[2]} << 8) | p[3];
  }
}

template <unsigned RecordSize>
std::uint64_t walk_tree(const std::uint8_t* tree, std::uint64_t node_count, const std::uint8_t* bits,
                        unsigned bit_count, std::uint64_t node, unsigned& steps) noexcept {
  unsigned i = 0;
  for (; i < bit_count && node < node_count; ++i)
    node = record_at<RecordSize>(tree, node, (bits[i >> 3] >> (7 - (i & 7))) & 1u);
  steps = i;
  return node;
}

}  // namespace

std::uint64_t Reader::record(std::uint64_t node, unsigned bit) const noexcept {
  switch (record_size_) {
    case 24:
      return record_at<24>(file_, node, bit);
    case 28:
      return record_at<28>(file_, node, bit);
    default:
      return record_at<32>(file_, node, bit);
  }
}

std::uint64_t Reader::walk(const std::uint8_t* bits, unsigned bit_count, std::uint64_t node,
                           unsigned& steps) const noexcept {
  switch (record_size_) {
    case 24:
      return walk_tree<24>(file_, node_count_, bits, bit_count, node, steps);
    case 28:
      return walk_tree<28>(file_, node_count_, bits, bit_count, node, steps);
    default:
      return walk_tree<32>(file_, node_count_, bits, bit_count, node, steps);
  }
}

[[gnu::always_inline]] inline base::Result<std::optional<std::size_t>> Reader::locate(
    const std::optional<netaddr::Address>& address, unsigned& bits) const {
  if (!file_) return make_error(Errc::closed_database, "cannot call Lookup on a closed database");
  if (!address) return make_error(Errc::nil_address, "IP passed to Lookup cannot be nil");
  std::uint64_t node;
  unsigned steps = 0;
  if (netaddr::has_ipv4_form(*address)) {
    node = walk(address->bytes.data() + 12, 32, ipv4_start_, steps);
    bits = ipv4_depth_ + steps;
  } else {
    if (metadata_.ip_version == 4)
      return make_error(Errc::ipv6_in_ipv4_database,
                        fmt::format("error looking up '{}': you attempted to look up an IPv6 address in an "
                                    "IPv4-only database",
                                    netaddr::to_string(*address)));
    node = walk(address->bytes.data(), 128, 0, steps);
    bits = steps;
  }
  if (node == node_count_) return std::optional<std::size_t>();
  if (node < node_count_) return make_error(Errc::invalid_database, "invalid node in search tree");
  const auto offset = data_offset(node);
  if (!offset) return make_error(Errc::invalid_database, "the MaxMind DB file's search tree is corrupt");
  return offset;
}

base::Result<std::optional<std::size_t>> Reader::find(const std::optional<netaddr::Address>& address) const {
  unsigned bits;
  return locate(address, bits);
}

base::Result<std::optional<std::size_t>> Reader::find(const std::optional<netaddr::Address>& address,
                                                      netaddr::Prefix& network) const {
  unsigned bits = 0;
  auto found = locate(address, bits);
  if (!found) return found;
  network.address = *address;
  network.bits = static_cast<int>(bits);
  auto& bytes = network.address.bytes;
  if (bits % 8) bytes[bits / 8] &= static_cast<std::uint8_t>(0xFFu << (8 - bits % 8));
  for (std::size_t i = (bits + 7) / 8; i < bytes.size(); ++i) bytes[i] = 0;
  return found;
}

std::optional<std::size_t> Reader::data_offset(std::uint64_t record) const noexcept {
  // A record above the node count points into the data section, counted from the
  // start of the 16-byte separator; one into the separator is as broken as one past
  // the end.
  const std::uint64_t from_tree_end = record - node_count_;
  if (record <= node_count_ || from_tree_end < separator_size || from_tree_end - separator_size >= data_size_)
    return std::nullopt;
  return static_cast<std::size_t>(from_tree_end - separator_size);
}

base::Result<std::optional<Value>> Reader::lookup_value(const std::optional<netaddr::Address>& address) const {
  auto found = find(address);
  if (!found) return found.error();
  if (!*found) return std::optional<Value>();
  Value value;
  if (auto decoded = decode(**found, value); !decoded) return decoded.error();
  return std::optional<Value>(std::move(value));
}

}  // namespace mmdb
