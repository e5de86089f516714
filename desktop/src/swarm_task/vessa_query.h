// The network task's side of the storage role's query protocol: it answers what this node
// holds (one CID, a batch, a shard page), takes announced pieces for its shards into the
// ingest feed, and hands the answers to its own queries to the callers waiting on them.
#pragma once

#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

using VessaQueryEvent = core::RequestResponse<core::VessaQueryCodec>::Event;

inline constexpr std::uint32_t kShardListingLimit = 1000;

Task<void> handle_vessa_query_event(VessaQueryEvent event, NetworkTaskState& state);

// Removes the peer's registry entry unless the registry is busy; the entry counts before and
// after, none when the registry was busy.
std::optional<std::pair<std::size_t, std::size_t>> try_remove_from_registry(AppState& shared,
                                                                            const PeerId& peer);

// A registry entry that counts as a storage peer; a busy registry counts as none.
bool is_registered_storage_peer(AppState& shared, const PeerId& peer);

// Checks an attestation (signature, version, field sizes, at most 300 s old, at most 60 s
// ahead, a 64-hex content id) and that `may_attest` admits its attester, then records it
// and the CID's new attester count for the forwarder. False when refused.
bool record_verified_attestation(const core::Attestation& attestation, AppState& shared,
                                 const std::function<bool(const PeerId&)>& may_attest);

}  // namespace qb::desktop
