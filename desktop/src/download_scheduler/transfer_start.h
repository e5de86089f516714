// The start of one chunked download: candidate peers, a resume from the partial files or
// the parallel size-and-type question to every candidate, the pre-sized part file, and
// the transfer's peers. A failed start is one error text; the loop decides from it what
// follows.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>

#include "desktop/src/download_scheduler/scheduler_types.h"

namespace qb::desktop::download_scheduler {

// A total a peer names is believed when it equals the size a stored message records for
// the CID (when one above 0 is recorded), else when it is 1..64 GiB.
bool total_is_believable(std::uint64_t total, std::optional<std::uint64_t> recorded_size);

// The error of a start that found the file filed by another road meanwhile; its partial
// files are gone and there is nothing to retry.
inline constexpr std::string_view kAlreadyFiled = "already filed";

// `suspects`: peers that sent chunks of this CID's last failed verification; while any other
// peer answers usably they neither give the size nor join the transfer. `refused`: peers
// that answered earlier in this download that they lack the file; they are not asked
// again, and every peer whose size answer says so now is added, also when the start
// fails. Either may be null. The transfer's `refused` holds the same peers.
Task<std::expected<SwarmTransfer, std::string>> fetch_media_from_swarm(
    const SchedulerContext& ctx, std::string cid, PeerId peer_hint,
    const std::unordered_set<PeerId>* suspects, std::unordered_set<PeerId>* refused = nullptr);

}  // namespace qb::desktop::download_scheduler
