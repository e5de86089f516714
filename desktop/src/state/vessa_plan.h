// The node's shard plan from the application state: the automatic shard choice over the
// registry and the node's own prefixes, stored in the settings. Used when the storage role
// is switched on or its capacity changes (and before every announcement); callers update
// the configuration in memory from the plan. Runs in the caller's task.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/src/runtime.h"
#include "core/src/vessa/config.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

// Copies the registry, then the current prefixes (one lock at a time), plans for
// `capacity_gb` and stores `vessa:shard_bits` and `vessa:shard_prefixes` together. The
// plan, or the store's error text (nothing stored then). Leaves VessaConfig as it is.
Task<std::expected<core::vessa::AutoShardPlan, std::string>> apply_vessa_auto_shard(
    AppState& state, std::uint32_t capacity_gb);

}  // namespace qb::desktop
