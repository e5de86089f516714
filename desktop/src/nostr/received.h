// What the node does with another node's announcement, live (handle_nostr_event) and in the
// start-up batch (initial_fetch.h): the steps both share are here. An announcement is a
// hint: it grants no role (nothing joins the relay-server or hubra sets), it reaches the
// storage registry only for a peer the registry already holds and only when newer than the
// last one applied, and nothing it names is contacted unless the contact rule admits it.
// Run on the shared runtime by the discovery task; locks are held for one copy or update.
#pragma once

#include <memory>
#include <string>

#include "base/src/runtime.h"
#include "desktop/src/nostr/announcement_tags.h"
#include "desktop/src/nostr/discovery_context.h"
#include "desktop/src/nostr/notifications.h"

namespace qb::desktop::nostr {

// Whether the event is an announcement of another node worth reading: kind, "d", fresh at
// the clock's time, not our own, with at least one address.
bool takes_announcement(const DiscoveryContext& ctx, const core::nostr::NostrEvent& event,
                        const ParsedAnnouncement& a);

// The storage registration: for a storage announcement with a valid width (and a prefix
// unless the width is 0) whose peer the registry already holds, when newer than the last
// one applied; only addresses whose last "/p2p/" is that peer. Then the waiting CIDs go to
// it ("[VESSA] Reactive dispatch (Nostr {origin}): ..."). True when it was applied.
Task<bool> register_storage_peer(DiscoveryContext& ctx, const ParsedAnnouncement& a, std::string_view origin);

// The announcement's hubra record in `hubra_nodes` (replaced in place by peer id text, or
// appended within the record bound), and its API URL held apart; the URL is promoted at
// once when its node proves itself (see promote_hubra_url); true when it was.
Task<bool> note_hubra(DiscoveryContext& ctx, const ParsedAnnouncement& a, std::string api_url);

// Promotes an announced API URL to hubra_nodes.txt and live_hubra_addresses when its peer
// id is among the hubra peers and its "/health" answer (every connection passing the
// contact rule) contains that peer id. True when promoted now.
Task<bool> promote_hubra_url(DiscoveryContext& ctx, std::string url, std::string peer_id);

// Dials (bootstrap-capable) or registers with the network task the addresses the contact
// rule admits, then asks for one DHT lookup when any was registered. `untrusted` counts
// the relayed addresses refused for their relay.
struct AddressOutcome {
  std::size_t used = 0;
  std::size_t refused = 0;
};
Task<AddressOutcome> use_addresses(DiscoveryContext& ctx, const ParsedAnnouncement& a, bool log_each);

// Starts the outside probe of an announced provider host (its own task): `save` asks for
// the best candidate to be remembered once its dial made the peer a relay server.
void start_host_probe(const std::shared_ptr<DiscoveryContext>& ctx, const ParsedAnnouncement& a, bool save,
                      std::string_view kind);

// Adds the peer to the distinct discovered peers; the count after, and whether it was new.
std::pair<std::uint32_t, bool> note_discovered(DiscoveryContext& ctx, const std::optional<std::string>& peer_id);

// The "Nostr → {name}" entry, keeping only the newest kNostrPeerEntries of them.
void set_nostr_peer_entry(DiscoveryContext& ctx, const std::string& name, const std::string& detail);

// The live handler of one notification; it never stops the loop.
Task<void> handle_nostr_event(std::shared_ptr<DiscoveryContext> ctx, Notification notification);

}  // namespace qb::desktop::nostr
