// The upkeep of the stored reputation scores: scores drift with time (old reports fade, age
// in a group counts), so every minute each known peer of each joined group is scored again
// and its global score recomputed; once an hour, likes and reports older than 180 days and
// tombstones left without reports are forgotten. A background task started once by the
// network start; it calls the store directly and takes every pause on the given clock.
#pragma once

#include <cstdint>
#include <memory>

#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "core/src/moderation/group_scorer.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

inline constexpr Duration kReputationDelay = std::chrono::seconds(60);
inline constexpr Duration kReputationPeriod = std::chrono::seconds(60);
// Every this many cycles the expired moderation records are removed.
inline constexpr std::uint64_t kModerationExpiryCycles = 60;
// Likes and reports live this long (180 days).
inline constexpr std::int64_t kModerationRecordLifetime = 15'552'000;

// From 60 s after the start, then 60 s after each cycle: scores every known peer of every
// joined group with `scorer`, writes the scores, recomputes each touched peer's global score
// once, and logs and emits "reputation-updated" when any peer was touched; a reputation row
// whose peer-id text is no base58 peer id is left alone. Every 60th cycle it also removes
// likes and reports older than 180 days and tombstones left without reports, logging only
// when something went. Store failures count as empty. Without a scorer nothing is scored,
// and the expiry still runs. Never ends.
Task<void> reputation_updater_task(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                   Clock& clock, std::shared_ptr<const core::moderation::GroupScorer> scorer);

}  // namespace qb::desktop
