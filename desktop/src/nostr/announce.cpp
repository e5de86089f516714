/*
 * Gathers what the node says about itself and publishes it as one event, either for a single call
 * or in an endless loop. The role comes from the NAT status, the storage figures from the shard
 * plan, and the addresses from the network task. The shard step runs before the publish because
 * the figures it returns become tags of that event. The shared storage configuration is locked in
 * two short scopes and is free while the plan is made and stored.
 */
#include "desktop/src/nostr/announce.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/src/log.h"
#include "core/src/node/address_rules.h"
#include "desktop/src/blocking/relay_addresses.h"
#include "desktop/src/state/helpers.h"
#include "desktop/src/state/vessa_plan.h"

namespace qb::desktop::nostr {

namespace {
constexpr const char* kShardLog = "quillbeam_desktop::vessa";
}  // namespace

// The NAT text is copied out first, so the volunteer check with its store access works on a copy
// and not on the shared status.
std::string announce_role(const AppState& state) {
  const std::string nat = state.network_status->with([](const NetworkStatus& s) { return s.nat_status; });
  return is_bootstrap_volunteer_open(nat, *state.store) ? "volunteer" : "desktop";
}

Task<std::optional<VessaAnnounceInfo>> apply_auto_shard_change(AppState& state) {
  core::vessa::VessaConfig current;
  {
    // The lock ends with this block. The plan below suspends, and holding the lock across it would
    // keep other users of the configuration waiting.
    auto cfg = co_await state.vessa_config->lock();
    if (!cfg->enabled) co_return std::nullopt;
    current = *cfg;
  }
  // Starts from the current shards, so a plan that fails or changes nothing leaves the right
  // figures here without further work.
  VessaAnnounceInfo info{.shard_prefixes = current.shard_prefixes,
                         .capacity_gb = current.capacity_gb,
                         .shard_bits = current.shard_bits};
  auto plan = co_await apply_vessa_auto_shard(state, current.capacity_gb);
  if (!plan) {
    // Memory keeps the shards the store still has; they are what is announced.
    log::warn(kShardLog, "[VESSA] auto-shard change not stored, keeping bits {} prefixes {}: {}",
              current.shard_bits, current.shard_prefixes, plan.error());
  } else if (plan->shard_bits != current.shard_bits || plan->shard_prefixes != current.shard_prefixes) {
    {
      // Only the two planned fields are written, so a change made to another field while the plan
      // ran is kept.
      auto cfg = co_await state.vessa_config->lock();
      cfg->shard_bits = plan->shard_bits;
      cfg->shard_prefixes = plan->shard_prefixes;
    }
    log::info(kShardLog, "[VESSA] auto-shard cambió: bits {} → {}, prefixes {} → {}", current.shard_bits,
              plan->shard_bits, current.shard_prefixes, plan->shard_prefixes);
    info.shard_bits = plan->shard_bits;
    info.shard_prefixes = plan->shard_prefixes;
  }
  // The shift rounds down to whole GiB: 3,758,096,384 bytes (3.5 GiB) give 3, and less than 1 GiB
  // gives 0.
  if (auto totals = state.store->fragment_totals(); totals && totals->total_size > 0)
    info.used_gb = static_cast<std::uint32_t>(static_cast<std::uint64_t>(totals->total_size) >> 30);
  co_return info;
}

std::vector<std::string> announced_addrs(const std::vector<std::string>& listen, std::string_view own_peer_id,
                                         bool allow_loopback) {
  const std::string suffix = fmt::format("/p2p/{}", own_peer_id);
  std::vector<std::string> out;
  for (const auto& a : blocking::keep_relay_multiaddrs(listen, suffix)) {
    const bool loopback = a.starts_with("/ip4/127.") || a.starts_with("/ip6/::1/");
    // For a loopback address the switch alone decides and is_private_addr is not asked; for the
    // rest the switch has no effect.
    if (loopback ? !allow_loopback : core::is_private_addr(a)) continue;
    out.push_back(a);
  }
  return out;
}

Task<std::expected<std::int64_t, std::string>> build_nostr_announcement(DiscoveryContext& ctx,
                                                                        std::string role,
                                                                        std::optional<VessaAnnounceInfo> vessa) {
  const auto listen = co_await ctx.state->network.get_listen_addrs();
  const auto addrs = announced_addrs(listen, ctx.own_text, ctx.options.contact.allow_loopback);
  // Without a usable address nothing is published. The repeating task takes this like a relay
  // failure and tries again after its normal period.
  if (addrs.empty()) {
    log::warn(kDiscoveryLog, "[NOSTR] No listeners yet, skipping announce");
    co_return std::unexpected(std::string("No listeners"));
  }
  core::nostr::UnsignedEvent event{.kind = kAnnouncementKind,
                                   .tags = announcement_tags(ctx.own_text, role, addrs, vessa),
                                   .content = {}};
  auto published = co_await ctx.client->publish(std::move(event));
  if (!published) {
    log::error(kDiscoveryLog, "[NOSTR] Failed to announce: {}", published.error().text());
    co_return std::unexpected(published.error().text());
  }
  log::info(kDiscoveryLog, "[NOSTR] Announced {} multiaddrs (role={}{}), event id: {}", addrs.size(), role,
            vessa ? " +vessa" : "", *published);
  // The time is read after the publish returned, so it marks the acceptance and not the moment the
  // event was built.
  co_return ctx.clock->unix_seconds();
}

// The context is taken as a shared_ptr by value, so the coroutine frame keeps it alive through
// each pause.
Task<void> run_nostr_reannounce(std::shared_ptr<DiscoveryContext> ctx) {
  co_await ctx->clock->sleep_for(ctx->options.timings.reannounce_first);
  for (;;) {
    // Worked out anew in each round, since the NAT status or the volunteer setting may have
    // changed during the pause.
    const std::string role = announce_role(*ctx->state);
    log::info(kDiscoveryLog, "[NOSTR] Re-announcing multiaddrs (role={})...", role);
    auto vessa = co_await apply_auto_shard_change(*ctx->state);
    auto done = co_await build_nostr_announcement(*ctx, role, std::move(vessa));
    // A failed round leaves last_announce at the previous success. The status lock ends with this
    // block, before the long sleep.
    if (done) {
      auto status = co_await ctx->state->nostr_status->lock();
      status->last_announce = *done;
    }
    co_await ctx->clock->sleep_for(ctx->options.timings.reannounce_period);
  }
}

}  // namespace qb::desktop::nostr
