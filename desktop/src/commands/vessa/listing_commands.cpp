// The live storage peers and the attesters of one CID, and the rows of the area.
#include "base/src/log.h"
#include "desktop/src/commands/vessa/vessa_commands.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/status_records.h"

namespace qb::desktop {

// Dereferences the state without a test; the wrapper put on by `register_vessa_commands` has
// already refused a call without one.
Task<CommandAnswer> get_vessa_peers(const CommandContext& ctx) {
  AppState& state = *ctx.state;
  std::vector<VessaPeerView> views;
  {
    // Held for the whole loop, since it reads the entries in place, and released at the end of
    // this block, before the JSON is built.
    auto registry = co_await state.vessa_registry->lock();
    // A clock before 1970 is raised to 0, because a negative value would turn into a huge unsigned
    // one and make the peers look expired.
    const auto now =
        static_cast<std::uint64_t>(std::max<std::int64_t>(state.network.clock().unix_seconds(), 0));
    for (const auto& p : registry->peers()) {
      if (!core::vessa::counts_as_storage_peer(p)) continue;
      // A peer stamped ahead of this clock counts as age 0: with now 100 and last_seen 130 the
      // plain difference would wrap around.
      const std::uint64_t age = now > p.last_seen ? now - p.last_seen : 0;
      // An entry exactly as old as the lifetime is still listed.
      if (age > core::vessa::kRegistryEntryLifetimeSecs) continue;
      VessaPeerView v;
      v.peer_id = p.peer_id.to_base58();
      v.shard_prefixes = p.shard_prefixes;
      v.shard_bits = p.shard_bits;
      v.capacity_gb = p.capacity_gb;
      v.used_gb = p.used_gb;
      v.last_seen = p.last_seen;
      v.reachability = std::string(core::vessa::reachability_text(p.reachability));
      v.multiaddrs = p.multiaddrs;
      views.push_back(std::move(v));
    }
  }
  co_return to_json(views);
}

Task<CommandAnswer> get_attestations_for(const CommandContext& ctx, std::string cid) {
  AttestationSummary summary;
  ctx.state->attestation_book->with([&](const core::vessa::AttestationBook& book) {
    for (const auto& stamp : book.attesters(cid)) {
      // Taken from the first stamp in the book's order; later stamps leave a value that is set
      // alone.
      if (!summary.latest_ts_ns) summary.latest_ts_ns = stamp.timestamp;
      summary.attesters.push_back(stamp.attester.to_base58());
    }
  });
  summary.count = static_cast<std::uint32_t>(summary.attesters.size());
  co_return to_json(summary);
}

namespace {

// Wraps a body so that it runs only with application state present; the bodies in this area rely
// on that and use `*ctx.state` directly.
template <class F>
CommandBody with_state(F body) {
  // The lambda is a coroutine, and its captured `body` lives in the closure, not in the
  // coroutine's frame. The stored command body must therefore outlive the tasks started from it.
  return [body](const CommandContext& ctx, std::vector<BoundArg> args) -> Task<CommandAnswer> {
    if (!ctx.state) co_return std::unexpected(std::string("no application state"));
    co_return co_await body(ctx, std::move(args));
  };
}

}  // namespace

void register_vessa_commands(std::vector<CommandRow>& table) {
  for (auto& row : table) {
    // Starts empty for each row, so a name matched below is what fills it.
    CommandBody body;
    if (row.name == "toggle_vessa")
      body = typed_body<bool>(&toggle_vessa);
    else if (row.name == "get_vessa_config_cmd")
      body = typed_body<>(&get_vessa_config_cmd);
    else if (row.name == "set_vessa_capacity_gb")
      body = typed_body<std::uint32_t>(&set_vessa_capacity_gb);
    else if (row.name == "get_vessa_stats")
      body = typed_body<>(&get_vessa_stats);
    else if (row.name == "get_backup_queue")
      body = typed_body<>(&get_backup_queue);
    else if (row.name == "check_vessa_availability")
      body = typed_body<std::vector<std::string>>(&check_vessa_availability);
    else if (row.name == "get_vessa_path_cmd")
      body = typed_body<>(&get_vessa_path_cmd);
    else if (row.name == "set_vessa_path")
      body = typed_body<std::string>(&set_vessa_path);
    else if (row.name == "reset_vessa_path")
      body = typed_body<>(&reset_vessa_path);
    else if (row.name == "migrate_vessa")
      body = typed_body<>(&migrate_vessa);
    else if (row.name == "get_vessa_peers")
      body = typed_body<>(&get_vessa_peers);
    else if (row.name == "get_attestations_for")
      body = typed_body<std::string>(&get_attestations_for);
    // Rows of other areas reach this with an empty body and keep what they had.
    if (body) row.body = with_state(std::move(body));
  }
}

}  // namespace qb::desktop
