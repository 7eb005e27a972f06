// Address ranges: an inclusive first-last range as the CIDR networks that cover it.
#pragma once

#include <vector>

#include "lib/mmdb/writer.h"
#include "lib/netaddr/address.h"

namespace korvel::tools {

// The fewest networks that together cover exactly first..last, in address order.
// Both ends must be of one family (both with an IPv4 form, or neither); an empty
// result means they are not, or that first is after last.
std::vector<mmdb::Network> range_to_networks(const netaddr::Address& first, const netaddr::Address& last);

}  // namespace korvel::tools
