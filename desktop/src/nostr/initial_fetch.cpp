#include "desktop/src/nostr/initial_fetch.h"

#include <algorithm>
#include <set>

#include "base/src/log.h"
#include "desktop/src/nostr/announcement_tags.h"
#include "desktop/src/nostr/host_probes.h"
#include "desktop/src/nostr/hubra_upkeep.h"
#include "desktop/src/nostr/received.h"
#include "desktop/src/state/events.h"

namespace qb::desktop::nostr {

core::nostr::NostrFilter announcement_filter() {
  core::nostr::NostrFilter f;
  f.kind(kAnnouncementKind).tag('d', {std::string(kAnnouncementTag)});
  return f;
}

Task<void> run_initial_fetch(std::shared_ptr<DiscoveryContext> ctx, core::nostr::NostrFilter filter) {
  auto fetched = co_await ctx->client->fetch_events(std::move(filter), ctx->options.timings.fetch_limit);
  if (!fetched) co_return;
  std::vector<core::nostr::NostrEvent> events = std::move(*fetched);
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });

  std::set<std::string> seen;
  std::vector<ParsedAnnouncement> bootstrap, peers;
  std::vector<HubraScanRequest> scans;
  std::size_t hubras = 0;
  bool promoted = false;
  for (const auto& event : events) {
    if (!is_announcement(event)) continue;
    ParsedAnnouncement a = read_announcement(event);
    if (!is_fresh(event.created_at, ctx->clock->unix_seconds())) continue;
    // The newest announcement of a peer stands for it; older ones are not applied.
    co_await register_storage_peer(*ctx, a, "initial");
    if (a.peer_id) {
      if (*a.peer_id == ctx->own_text || a.multiaddrs.empty() || !seen.insert(*a.peer_id).second) continue;
    }
    const std::string name = short_name(a.peer_id);
    if (a.is_hubra()) {
      const std::string api_url = a.api_url.value_or("");
      hubras += api_url.empty() ? 0 : 1;
      promoted |= co_await note_hubra(*ctx, a, api_url);
      const auto host = a.provider_hostname ? a.provider_hostname : a.public_ip;
      if (api_url.empty() && host) scans.push_back({name, *host, a.peer_id.value_or("")});
      peers.push_back(std::move(a));
    } else if (a.is_bootstrap) {
      if (a.provider_hostname && a.port_range && a.peer_id) {
        log::info(kDiscoveryLog, "[NOSTR] Bootstrap {} has provider_hostname={}, probing ports from outside...", name,
                  *a.provider_hostname);
        start_host_probe(ctx, a, true, "bootstrap");
      }
      bootstrap.push_back(std::move(a));
    } else {
      peers.push_back(std::move(a));
    }
  }
  log::info(kDiscoveryLog, "[NOSTR] Initial fetch: {} bootstrap, {} volunteer, {} hubra peers", bootstrap.size(),
            peers.size(), hubras);

  for (const auto* list : {&bootstrap, &peers}) {
    for (const auto& a : *list) {
      const AddressOutcome out = co_await use_addresses(*ctx, a, false);
      if (out.refused > 0)
        log::debug(kDiscoveryLog, "[NOSTR] Descartadas {} direcciones vía relay no reconocido de {}", out.refused,
                   short_name(a.peer_id));
      if (!a.is_bootstrap && out.used > 0)
        log::debug(kDiscoveryLog, "[NOSTR] Registered {} addresses for {}", out.used, short_name(a.peer_id));
    }
  }
  if (promoted)
    spawn_logged(ctx->state->network.executor(), "[NOSTR-SYNC]",
                 [ctx]() -> Task<void> { return sync_groups_from_hubras(ctx); });
  if (!scans.empty())
    spawn_logged(ctx->state->network.executor(), "[NOSTR-SCAN]",
                 [ctx, scans = std::move(scans)]() -> Task<void> { return scan_hubra_api_ports(ctx, scans); });

  std::uint32_t total = 0;
  bool any = false;
  for (const auto* list : {&bootstrap, &peers})
    for (const auto& a : *list) {
      auto [n, fresh] = note_discovered(*ctx, a.peer_id);
      total = n;
      any |= fresh;
    }
  if (any) {
    auto status = co_await ctx->state->nostr_status->lock();
    status->peers_discovered = total;
    ctx->state->network_status->with([&](NetworkStatus& s) { s.nostr_peers_discovered = total; });
    if (ctx->app) emit(*ctx->app, events::kNostrPeersDiscovered, total);
  }
}

}  // namespace qb::desktop::nostr
