#include "desktop/src/state/vessa_plan.h"

#include "core/src/vessa/auto.h"

namespace qb::desktop {

Task<std::expected<core::vessa::AutoShardPlan, std::string>> apply_vessa_auto_shard(
    AppState& state, std::uint32_t capacity_gb) {
  std::vector<core::vessa::VessaPeer> peers;
  {
    auto registry = co_await state.vessa_registry->lock();
    peers = registry->storage_peers();
  }
  std::vector<std::string> current;
  {
    auto config = co_await state.vessa_config->lock();
    current = config->shard_prefixes;
  }
  auto plan = core::vessa::compute_auto_shards(state.local_peer_id, capacity_gb, current, peers);
  // Both settings change together: a plan half stored would pair a width with prefixes of
  // another width at the next start.
  if (auto stored = core::vessa::store_shard_plan(*state.store, plan); !stored)
    co_return std::unexpected(std::move(stored.error()));
  co_return plan;
}

}  // namespace qb::desktop
