// The contact rule for what announcements name: nothing they carry is dialled, registered,
// scanned, fetched or probed unless its IP is global (loopback only under the loopback
// switch). A host name is resolved once and judged by the address it gave, which is then
// the one used. A relayed address also needs its relay in the relay set the network task
// keeps from its bootstrap list and Identify. Safe from any thread; the awaited members
// resolve on the caller's executor.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/src/runtime.h"
#include "p2p/src/core/multiaddr.h"
#include "p2p/src/core/peer_id.h"

namespace qb::desktop::nostr {

struct ContactRule {
  bool allow_loopback = false;
  // What a global address is; tests widen it.
  std::function<bool(const boost::asio::ip::address&)> is_global;

  // The running application's rule: AutoNAT's global test and the loopback switch.
  static ContactRule application();

  bool admits(const boost::asio::ip::address& ip) const;
  // A literal IP text that the rule admits; false for a name or anything else.
  bool admits_ip_text(std::string_view text) const;

  // The address as it may be used: its first component an admitted IP (a /dns4/ or /dns6/
  // name resolved once to an admitted one), its last "/p2p/" the announced `peer` when one
  // is given, and a relayed address only through a relay of `relays`. None otherwise.
  Task<std::optional<p2p::Multiaddr>> usable_address(std::string text, std::optional<p2p::PeerId> peer,
                                                     std::unordered_set<p2p::PeerId> relays) const;

  // The host resolved once to an admitted address, as its text; none when it gives no
  // address or the first one is not admitted.
  Task<std::optional<std::string>> resolve_host(std::string host) const;
};

}  // namespace qb::desktop::nostr
