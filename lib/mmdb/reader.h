// Reader: an open MaxMind DB file, held whole in a private copy and read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "lib/base/error.h"
#include "lib/mmdb/decoder.h"
#include "lib/mmdb/errors.h"
#include "lib/mmdb/file_copy.h"
#include "lib/mmdb/metadata.h"
#include "lib/mmdb/value.h"
#include "lib/netaddr/prefix.h"

namespace mmdb {

// A handle on one database. Lookups are const and safe to run concurrently; close()
// must not overlap with a lookup (the caller ensures that, e.g. with a grace period).
// Records filled by a lookup hold views into the handle's bytes: they stay valid until
// the handle is closed.
class Reader {
 public:
  // Reads the file at `path` once into a private copy (FileCopy), closes its
  // descriptor and checks the metadata; nothing done to the file afterwards changes or
  // breaks the handle. Fails with "open <path>: <reason>", "invalid argument" for an
  // empty file, the other failures of FileCopy::read, or the invalid-file messages of
  // the format checks. With a `copy_folder`, the copy is kept there
  // (FileCopy::read_into_folder), failing with Errc::copy_folder where the folder
  // cannot take it.
  static base::Result<std::unique_ptr<Reader>> open(const std::string& path, const std::string& copy_folder = {});

  // Reads a database held in `bytes`, which the caller keeps alive and unchanged while
  // the handle is open; close() then only forgets it.
  static base::Result<std::unique_ptr<Reader>> from_bytes(std::span<const std::uint8_t> bytes);

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // Releases the copy. Later lookups fail with "cannot call Lookup on a closed
  // database"; closing a closed handle succeeds.
  base::Result<void> close();

  bool is_open() const noexcept { return file_ != nullptr; }
  // A number no other handle of this process has had or will have.
  std::uint64_t source() const noexcept { return source_; }
  const Metadata& metadata() const noexcept { return metadata_; }

  // Looks `address` up and fills `record` through its field table. An address without
  // an entry succeeds and leaves `record` as it was. Fails on a closed handle, no
  // address, an IPv6 address in an IPv4-only database, a broken tree or bad data.
  template <Record R>
  base::Result<void> lookup(const std::optional<netaddr::Address>& address, R& record) const;

  // The same for any value: the whole stored value, or nullopt without an entry.
  base::Result<std::optional<Value>> lookup_value(const std::optional<netaddr::Address>& address) const;

  // The data-section offset of the entry for `address`, or nullopt without one.
  base::Result<std::optional<std::size_t>> find(const std::optional<netaddr::Address>& address) const;

  // find(), also setting `network` to the block the tree holds that entry (or its
  // absence) for: `address` with the bits past the block's length cleared. An IPv4
  // address's block is held over the IPv4-mapped addresses, as netaddr::Prefix does
  // (81.2.69.0/23 has 119 bits). `network` is left alone when the lookup fails.
  base::Result<std::optional<std::size_t>> find(const std::optional<netaddr::Address>& address,
                                                netaddr::Prefix& network) const;

  // Decodes the value at data-section `offset` (as find() gives) into `out`, a Record
  // or a Value. Fails with the reader's bad-data messages.
  template <class T>
  base::Result<void> decode(std::size_t offset, T& out) const;

  // The search tree, for tools that walk all of it (lookups need none of this). A
  // record below node_count() names a node, one equal to it is the empty marker, and
  // data_offset() turns one above it into a data-section offset, or nullopt when it
  // points into the separator or past the data section.
  std::uint64_t node_count() const noexcept { return node_count_; }
  std::uint64_t record(std::uint64_t node, unsigned bit) const noexcept;  // node < node_count()
  std::optional<std::size_t> data_offset(std::uint64_t record) const noexcept;

 private:
  Reader() = default;
  static base::Result<std::unique_ptr<Reader>> load(const std::uint8_t* file, std::size_t size);
  // find(), with the length of the block that holds the address in `bits`.
  base::Result<std::optional<std::size_t>> locate(const std::optional<netaddr::Address>& address, unsigned& bits) const;
  // The node or record reached from `node` by the first `bit_count` bits of `bits`;
  // `steps` is set to the number of bits followed.
  std::uint64_t walk(const std::uint8_t* bits, unsigned bit_count, std::uint64_t node, unsigned& steps) const noexcept;

  const std::uint8_t* file_ = nullptr;
  std::size_t file_size_ = 0;
  FileCopy copy_;                       // empty for from_bytes()
  const std::uint8_t* data_ = nullptr;  // data section
  std::size_t data_size_ = 0;
  Metadata metadata_;
  std::uint64_t node_count_ = 0;
  unsigned record_size_ = 0;
  std::uint64_t ipv4_start_ = 0;
  std::uint64_t source_ = 0;
  // The bits of the mapped form that ipv4_start_ stands for: 96, or fewer in an IPv6
  // tree that stops above ::/96.
  unsigned ipv4_depth_ = 96;
};

template <Record R>
base::Result<void> Reader::lookup(const std::optional<netaddr::Address>& address, R& record) const {
  auto found = find(address);
  if (!found) return found.error();
  if (!*found) return {};
  return decode(**found, record);
}

template <class T>
base::Result<void> Reader::decode(std::size_t offset, T& out) const {
  Decoder decoder(data_, data_size_, source_);
  if (!decoder.decode_at(offset, out)) return decoder.error();
  return {};
}

}  // namespace mmdb
