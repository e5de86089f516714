// The storage role's switch, configuration and capacity.
#include <fmt/format.h>

#include "base/src/log.h"
#include "core/src/node/behaviour.h"
#include "core/src/vessa/bootstrap.h"
#include "core/src/vessa/sync.h"
#include "desktop/src/commands/vessa/role_groups.h"
#include "desktop/src/commands/vessa/vessa_commands.h"
#include "desktop/src/main/vessa_tasks.h"
#include "desktop/src/state/adopted_groups.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/status_records.h"
#include "desktop/src/state/vessa_plan.h"

namespace qb::desktop {

namespace {

// Bounds for a non-zero capacity, both ends included. 0 lies outside them and is let through
// separately by set_vessa_capacity_gb, where it stands for no limit.
constexpr std::uint32_t kMinCapacityGb = 10;
constexpr std::uint32_t kMaxCapacityGb = 10000;

// ["a", "b"]
std::string prefix_list_text(const std::vector<std::string>& prefixes) {
  // The separator goes in front of each element but the first, so an empty list comes out as []
  // and one element carries no comma.
  std::string out = "[";
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + prefixes[i] + '"';
  }
  return out + "]";
}

CommandAnswer null_answer() { return JsonText{"null"}; }

// The state as the long-lived tasks take it; the dispatcher's state lives as long as the
// process, so the handle owns nothing.
std::shared_ptr<AppState> unowned(AppState* state) {
  // The aliasing constructor over an empty shared_ptr gives a handle that points at the state but
  // has no control block: copies of it delete nothing, and use_count() is 0 although the pointer
  // is not null.
  return std::shared_ptr<AppState>(std::shared_ptr<void>{}, state);
}

// One bootstrap scan and one shard synchronisation pass, when networking has started.
Task<void> start_one_shot_passes(AppState& state) {
  if (!state.blocking_pool) co_return;
  // The queue is copied out in its own scope so that the channel lock is released before the
  // inputs are built and the tasks spawned. An empty slot ends the function without starting
  // either pass.
  std::optional<Channel<core::vessa::IngestRequest>> queue;
  {
    auto slot = co_await state.vessa_task_channel->lock();
    queue = *slot;
  }
  if (!queue) co_return;
  const auto ex = state.network.executor();
  Clock& clock = state.network.clock();
  auto scan = vessa_bootstrap_inputs(unowned(&state), ex, state.blocking_pool, clock, queue);
  // The lambda is mutable because it moves the captured inputs on into the scan; a const capture
  // would be copied instead. It can therefore be called once with meaningful inputs.
  spawn_logged(ex, "[VESSA-BOOTSTRAP]", [scan = std::move(scan)]() mutable {
    return core::vessa::vessa_bootstrap_local_scan(std::move(scan));
  });
  auto sync = vessa_sync_inputs(unowned(&state), ex, state.blocking_pool, clock, queue);
  // Here the lambda is itself a coroutine and reads `sync` from the closure, not from its own
  // frame, so the closure has to stay alive until the pass has finished.
  spawn_logged(ex, "[VESSA-SYNC]", [sync = std::move(sync)]() -> Task<void> {
    (void)co_await core::vessa::vessa_sync_pass(sync);
  });
}

}  // namespace

// Works in a fixed order: the stored flag, the shard plan when switching on, the configuration in
// memory, the group subscriptions, then the one-shot passes. Each failure before the groups are
// touched returns early with the error text.
Task<CommandAnswer> toggle_vessa(const CommandContext& ctx, bool enabled) {
  AppState& state = *ctx.state;
  if (auto r = state.store->set_config("vessa:enabled", enabled ? "true" : "false"); !r)
    co_return std::unexpected(r.error().text());

  std::optional<core::vessa::AutoShardPlan> plan;
  if (enabled) {
    // The capacity is copied so that the configuration lock is not held across the planning call,
    // which is awaited.
    std::uint32_t capacity = 0;
    {
      auto config = co_await state.vessa_config->lock();
      capacity = config->capacity_gb;
    }
    auto planned = co_await apply_vessa_auto_shard(state, capacity);
    if (!planned) co_return std::unexpected(std::move(planned.error()));
    plan = std::move(*planned);
  }

  {
    auto config = co_await state.vessa_config->lock();
    config->enabled = enabled;
    // A clock set before 1970 gives negative seconds; they are raised to 0 before the unsigned
    // cast, which would otherwise turn them into a huge timestamp.
    config->updated_at =
        static_cast<std::uint64_t>(std::max<std::int64_t>(state.network.clock().unix_seconds(), 0));
    if (auto r = state.store->set_config("vessa:updated_at", std::to_string(config->updated_at)); !r)
      co_return std::unexpected(r.error().text());
    // `plan` is empty when switching off, so the last shard bits and prefixes stay in the
    // configuration while the role is off.
    if (plan) {
      config->shard_bits = plan->shard_bits;
      config->shard_prefixes = plan->shard_prefixes;
    }
    log::info(kVessaCommandsLog, "[VESSA] toggle enabled={} capacity={}GB bits={} prefixes={}", enabled,
              config->capacity_gb, config->shard_bits, prefix_list_text(config->shard_prefixes));
  }

  if (enabled) {
    // The argument order matters: the first list is the one this role writes, the second is the
    // other role's, which is read.
    const DirectoryAdoption adoption =
        co_await adopt_directory_groups(state, kVessaAdoptedGroups, kHubraAdoptedGroups);
    log::info(kVessaCommandsLog, "[VESSA] subscribed silently to {} directory groups",
              adoption.adopted.size());
  } else {
    // Read once, before the awaits, so that the take-back and the sweep below act on the same
    // answer even if the hubra settings change in between.
    const bool hubra_holds = hubra_holds_directory(state);
    const auto left =
        co_await take_back_adopted_groups(state, kVessaAdoptedGroups, kHubraAdoptedGroups, hubra_holds, true);
    if (!hubra_holds) {
      // Second sweep, for directory groups that have no groups row and were not on the adopted
      // list. With a directory of a, b and c, where a is stored and b has just left, c alone is
      // unsubscribed here. `left` is needed because the rows are read after the take-back has
      // removed b's.
      const auto directory = state.store->list_directory().value_or(std::vector<core::Group>{});
      const auto stored = state.store->list_groups().value_or(std::vector<core::Group>{});
      std::set<std::string> own;
      for (const auto& g : stored) own.insert(g.id);
      for (const auto& g : directory) {
        if (own.contains(g.id) || left.contains(g.id)) continue;
        std::string topic = core::group_topic(g.id);
        co_await state.network.unsubscribe_group(std::move(topic));
      }
      log::info(kVessaCommandsLog, "[VESSA] unsubscribed from directory groups");
    }
  }

  // Comes last so that the passes start with the new configuration and subscriptions in place.
  // They are spawned, so the command answers without waiting for them to finish.
  if (enabled) co_await start_one_shot_passes(state);
  co_return null_answer();
}

Task<CommandAnswer> get_vessa_config_cmd(const CommandContext& ctx) {
  VessaConfigView view;
  {
    auto config = co_await ctx.state->vessa_config->lock();
    view.enabled = config->enabled;
    view.capacity_gb = config->capacity_gb;
    view.shard_prefixes = config->shard_prefixes;
    view.shard_bits = config->shard_bits;
    view.updated_at = config->updated_at;
  }
  co_return to_json(view);
}

Task<CommandAnswer> set_vessa_capacity_gb(const CommandContext& ctx, std::uint32_t capacity_gb) {
  AppState& state = *ctx.state;
  // 0, 10 and 10000 pass; 9 and 10001 are refused before anything is stored or planned.
  if (capacity_gb != 0 && (capacity_gb < kMinCapacityGb || capacity_gb > kMaxCapacityGb))
    co_return std::unexpected(
        fmt::format("capacity_gb must be 0 (ilimitado) o en [{}, {}]", kMinCapacityGb, kMaxCapacityGb));
  if (auto r = state.store->set_config("vessa:capacity_gb", std::to_string(capacity_gb)); !r)
    co_return std::unexpected(r.error().text());
  auto plan = co_await apply_vessa_auto_shard(state, capacity_gb);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // The network total is gathered for the log line below; the plan has already been made by then.
  std::uint64_t network_gb = 0;
  {
    auto registry = co_await state.vessa_registry->lock();
    network_gb = core::vessa::VessaRegistry::total_capacity_gb(registry->peers(), state.local_peer_id);
  }
  {
    // Capacity, bits and prefixes change under one lock, so a reader that takes the lock does not
    // see a new capacity beside the old shards.
    auto config = co_await state.vessa_config->lock();
    config->capacity_gb = capacity_gb;
    config->shard_bits = plan->shard_bits;
    config->shard_prefixes = plan->shard_prefixes;
  }
  // The shift is done on a 64-bit one; 3 shard bits print as 1/8, and 0 bits as 1/1.
  log::info(kVessaCommandsLog, "[VESSA] capacity={}GB → shard_bits={} (1/{}) network~{}GB prefixes={}",
            capacity_gb, plan->shard_bits, std::uint64_t{1} << plan->shard_bits, network_gb,
            prefix_list_text(plan->shard_prefixes));
  co_return null_answer();
}

}  // namespace qb::desktop
