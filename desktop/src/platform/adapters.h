// The machine's IPv4 interface addresses, as the local subnet census needs them. Linux
// stand-in for the adapter listing of the Windows IP helper: getifaddrs, counting an
// interface when it is up and running and has a non-zero hardware address. Any thread.
#pragma once

#include <vector>

#include "core/src/node/address_filter.h"

namespace qb::desktop::platform {

std::vector<core::InterfaceAddress> list_interface_addresses();

}  // namespace qb::desktop::platform
