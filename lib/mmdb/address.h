// Address: the reader's name for the IP address type of lib/netaddr, which the HTTP
// side shares.
#pragma once

#include "lib/netaddr/address.h"

namespace mmdb {

using netaddr::Address;
using netaddr::has_ipv4_form;
using netaddr::ipv4_address;
using netaddr::parse_address;
using netaddr::to_string;

}  // namespace mmdb
