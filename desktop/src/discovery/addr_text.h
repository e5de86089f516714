// Address texts as peer books, settings and the page write them: multiaddresses, host:port
// pairs and URLs, turned into dialable multiaddresses. Safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/src/runtime.h"
#include "p2p/src/core/multiaddr.h"
#include "p2p/src/core/peer_id.h"

namespace qb::desktop::discovery {

// The peer id of the first /p2p/ component of a trimmed multiaddress text; none when the
// text does not parse or names no peer.
std::optional<p2p::PeerId> peer_id_from_addr_text(std::string_view text);

// A multiaddress text as it is; otherwise "host[:port]" (an "http://" or "https://" prefix
// and trailing slashes dropped, port 4001 when absent) as /ip4/<ip>/tcp/<port>, a host name
// resolved to its first IPv4 address. None when nothing usable comes of it.
Task<std::optional<p2p::Multiaddr>> url_to_tcp_multiaddr(std::string text);

}  // namespace qb::desktop::discovery
