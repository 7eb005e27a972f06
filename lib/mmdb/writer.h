// Writer: builds a MaxMind DB file from (network -> value) entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/mmdb/value.h"
#include "lib/netaddr/address.h"

namespace mmdb {

// A network: an address (IPv4 in IPv4-mapped form) and a prefix length counted in its
// own family (0-32 for IPv4, 0-128 for IPv6).
struct Network {
  netaddr::Address address;
  unsigned length = 0;
  bool ipv4 = false;
};

// Parses "198.51.100.0/24" or "2001:db8::/32"; bits past the length must be zero.
std::optional<Network> parse_network(std::string_view text);

struct WriterOptions {
  unsigned ip_version = 6;    // 4 or 6
  unsigned record_size = 28;  // 24, 28 or 32; 0: the smallest that fits
  std::string database_type;
  std::vector<std::pair<std::string, std::string>> description;  // language, text
  std::vector<std::string> languages;
  std::uint64_t build_epoch = 0;  // libmaxminddb refuses 0
  // In an IPv6 tree, also reach the IPv4 subtree (::/96) from ::ffff:0:0/96 and
  // 2002::/16, as MaxMind's own databases do.
  bool ipv4_aliases = false;
  // Store strings of four bytes or more, maps and arrays once and refer to them with
  // pointers; otherwise only whole entries are shared.
  bool pointers = true;
};

// The three parts of a file, for tests that break one of them.
struct Sections {
  std::vector<std::uint8_t> tree;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> metadata;
  std::uint64_t node_count = 0;
};

class Writer {
 public:
  explicit Writer(WriterOptions options);

  // Stores `value` for every address of `network`, replacing what earlier entries
  // stored there. IPv4 networks go under ::/96 in an IPv6 tree. Fails for an IPv6
  // network in an IPv4 tree or a data section beyond 4 GiB.
  base::Result<void> insert(const Network& network, const Value& value);

  // The sections; fails when the records cannot hold the node count plus data size.
  base::Result<Sections> build() const;

  // The whole file: build() and assemble().
  base::Result<std::vector<std::uint8_t>> serialize() const;

  // The metadata map these options and `node_count` describe.
  Value metadata(std::uint64_t node_count) const;

  // The record size a tree of `node_count` nodes is written with.
  unsigned record_size(std::uint64_t node_count) const;

 private:
  struct Ref {
    enum Kind : std::uint8_t { empty, node, data } kind = empty;
    std::uint64_t index = 0;  // node number, or data-section offset
  };
  struct Node {
    Ref child[2];
  };

  std::uint64_t place(const Value& value);
  void encode_inner(const Value& value, std::vector<std::uint8_t>& out);
  static void set(std::vector<Node>& nodes, const std::uint8_t* bits, unsigned length, Ref ref);
  std::vector<Node> with_aliases() const;

  WriterOptions options_;
  std::vector<Node> nodes_;
  std::vector<std::uint8_t> data_;
  std::unordered_map<std::string, std::uint64_t> placed_;  // encoding -> offset
};

// Appends the control byte(s) of a value of `type` and `size`.
void encode_control(std::vector<std::uint8_t>& out, Type type, std::uint64_t size);

// Appends a pointer to data-section offset `offset` (at most 2^32 - 1).
void encode_pointer(std::vector<std::uint8_t>& out, std::uint64_t offset);

// The self-contained encoding of `value`, with no pointers.
std::vector<std::uint8_t> encode(const Value& value);

// tree, the 16-byte separator, data, the metadata marker, metadata.
std::vector<std::uint8_t> assemble(const std::vector<std::uint8_t>& tree, const std::vector<std::uint8_t>& data,
                                   const std::vector<std::uint8_t>& metadata);

}  // namespace mmdb
