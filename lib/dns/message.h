// Message: the records of a DNS response that a reverse lookup and its forward check read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/netaddr/address.h"

namespace dns {

// The record types read; the others of a response are stepped over.
enum class Type : std::uint16_t { a = 1, cname = 5, soa = 6, ptr = 12, aaaa = 28 };

// A name as text: its labels joined by ".", no trailing dot, the root "". A byte of a
// label other than a printable one, "." and "\" is written "\DDD" (RFC 1035 section
// 5.1), so that one text never stands for two names.
struct Record {
  std::string owner;
  Type type = Type::a;
  std::uint32_t ttl = 0;
  std::string target;        // PTR and CNAME: the name the record names
  netaddr::Address address;  // A (IPv4-mapped) and AAAA
};

struct Message {
  int rcode = 0;                // RFC 1035 section 4.1.1: 0 no error, 2 server failure, 3 no such name
  std::vector<Record> answers;  // the answer section's IN records of the types above
  // How long the absence of an answer may be cached (RFC 2308 section 5): the lesser
  // of the TTL and the MINIMUM field of the authority section's SOA; nullopt without one.
  std::optional<std::uint32_t> negative_ttl;
};

// The response in `bytes`, or nullopt when it is not a well-formed response: cut
// short, a record whose data overruns it, a name longer than 255 bytes or whose
// compression pointer does not point backwards, or that follows more than 127
// pointers.
std::optional<Message> parse_message(std::span<const std::uint8_t> bytes);

// The answer for `name` and `type` in `message`: the records of that type owned by
// `name`, or by the name its CNAME chain (at most 8 links) ends at, with the least TTL
// of those records and of the chain's CNAMEs. Names compare without regard to ASCII
// case.
struct Answer {
  std::vector<const Record*> records;
  std::uint32_t ttl = 0;
};
Answer answer_for(const Message& message, std::string_view name, Type type);

// Whether `a` and `b` are the same name: equal but for ASCII case.
bool same_name(std::string_view a, std::string_view b) noexcept;

// Whether `name` is a host name korvel shows: at most 253 bytes of labels of 1 to 63
// letters, digits, hyphens and underscores, the hyphen not first nor last. A PTR
// record may carry any bytes; anything else is no name of a host.
bool is_host_name(std::string_view name) noexcept;

}  // namespace dns
