// Our node announcement on the relays and its repetition: the role rule, the automatic
// shard change the storage role applies just before each announcement, one announcement
// from the current listen addresses, and the task that repeats it every 300 s. Run on the
// shared runtime by the discovery task and the re-announcement task; every lock is held
// only for a copy or an assignment.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/src/runtime.h"
#include "desktop/src/nostr/announcement_tags.h"
#include "desktop/src/nostr/discovery_context.h"

namespace qb::desktop::nostr {

// "volunteer" when the NAT status is exactly "Peer abierto" and `bootstrap:volunteer` is
// "true", else "desktop".
std::string announce_role(const AppState& state);

// With the storage role off: nothing, and nothing is read or written. Otherwise the
// automatic plan over the registry's storage peers, stored (both settings in one
// transaction) and only then, when it differs from the current shards (order counts), put
// into the shared record. When the store refuses, a WARN is logged, memory stays as it was
// and the figures announced are the shards kept. used_gb: stored fragment bytes >> 30 (0
// when the store fails).
Task<std::optional<VessaAnnounceInfo>> apply_auto_shard_change(AppState& state);

// The announced addresses: the listen addresses through keep_relay_multiaddrs, those that
// is_private_addr marks left out (loopback kept under the loopback switch), in text order.
std::vector<std::string> announced_addrs(const std::vector<std::string>& listen, std::string_view own_peer_id,
                                         bool allow_loopback);

// One announcement: the Unix time once a relay accepted it, or the failure text ("No
// listeners", or the client's).
Task<std::expected<std::int64_t, std::string>> build_nostr_announcement(DiscoveryContext& ctx,
                                                                        std::string role,
                                                                        std::optional<VessaAnnounceInfo> vessa);

// Never ends: after the first pause, the role, the shard change and one announcement, then
// the period, again and again.
Task<void> run_nostr_reannounce(std::shared_ptr<DiscoveryContext> ctx);

}  // namespace qb::desktop::nostr
