#include "desktop/src/nostr/received.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/src/log.h"
#include "core/src/hubra/address.h"
#include "core/src/node/address_rules.h"
#include "core/src/vessa/shard.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/nostr/host_probes.h"
#include "desktop/src/nostr/hubra_upkeep.h"
#include "desktop/src/state/events.h"
#include "desktop/src/swarm_task/hubra_role.h"
#include "desktop/src/swarm_task/status_entries.h"

namespace qb::desktop::nostr {

bool takes_announcement(const DiscoveryContext& ctx, const core::nostr::NostrEvent& event,
                        const ParsedAnnouncement& a) {
  if (!is_announcement(event)) return false;
  if (!is_fresh(event.created_at, ctx.clock->unix_seconds())) return false;
  if (a.peer_id && *a.peer_id == ctx.own_text) return false;
  return !a.multiaddrs.empty();
}

Task<bool> register_storage_peer(DiscoveryContext& ctx, const ParsedAnnouncement& a,
                                 std::string_view origin) {
  if (!a.is_storage || !a.peer_id || !a.shard_bits) co_return false;
  if (!core::vessa::validate_shard_bits(*a.shard_bits)) co_return false;
  if (*a.shard_bits != 0 && a.shard_prefixes.empty()) co_return false;
  auto peer = PeerId::parse(*a.peer_id);
  if (!peer) co_return false;
  const bool newer = ctx.memory.with([&](DiscoveryMemory& m) {
    auto it = m.last_applied.find(*peer);
    return it == m.last_applied.end() || a.created_at > it->second;
  });
  if (!newer) co_return false;
  core::vessa::VessaPeer record;
  record.peer_id = *peer;
  record.shard_prefixes = a.shard_prefixes;
  record.shard_bits = *a.shard_bits;
  record.capacity_gb = a.vessa_capacity_gb;
  record.used_gb = a.vessa_used_gb;
  record.last_seen = static_cast<std::uint64_t>(std::max<std::int64_t>(a.created_at, 0));
  for (const auto& addr : a.multiaddrs)
    if (discovery::named_peer(addr) == std::string_view(*a.peer_id)) record.multiaddrs.push_back(addr);
  bool held = false;
  {
    auto reg = co_await ctx.state->vessa_registry->lock();
    // Entries come from live connections; an announcement only completes one, and waits
    // for the peer's Identify when it is read before the connection is made.
    held = !reg->find(*peer);
    if (held)
      reg->hold_announcement(std::move(record));
    else
      reg->upsert_announcement(std::move(record));
  }
  ctx.memory.with([&](DiscoveryMemory& m) {
    if (!m.last_applied.contains(*peer) && m.last_applied.size() >= core::vessa::kMaxRegistryPeers)
      m.last_applied.erase(m.last_applied.begin());
    m.last_applied[*peer] = a.created_at;
  });
  if (held) {
    log::info(kDiscoveryLog, "[VESSA] Announcement of {} held until its connection identifies it",
              *a.peer_id);
    co_return false;
  }
  const std::size_t n = ctx.state->network.hand_over_pending_to_storage_peer(*peer);
  if (n > 0)
    log::info(kDiscoveryLog, "[VESSA] Reactive dispatch (Nostr {}): {} CIDs -> V2 via {}", origin, n,
              *a.peer_id);
  co_return true;
}

Task<bool> promote_hubra_url(DiscoveryContext& ctx, std::string url, std::string peer_id) {
  auto peer = PeerId::parse(peer_id);
  if (!peer || !ctx.state->hubra_peer_ids->get().contains(*peer)) co_return false;
  const auto book = ctx.state->data_dir / kHubraBook;
  const auto lines = discovery::read_lines_file(book);
  if (std::find(lines.begin(), lines.end(), url) != lines.end()) co_return false;
  auto health = co_await discovery::http_get_with_timeout(
      *ctx.clock, core::hubra::normalise_hubra_base(url) + "/health", ctx.options.timings.health_limit,
      ctx.announced_get(discovery::kHealthBodyCap));
  if (!health || health->find(peer_id) == std::string::npos) {
    log::warn(kDiscoveryLog, "[NOSTR] Hubra dead, skipping {} → {}", short_name(std::string_view(peer_id)),
              url);
    co_return false;
  }
  log::info(kDiscoveryLog, "[NOSTR] Hubra alive, adding {} → {}", short_name(std::string_view(peer_id)), url);
  {
    std::lock_guard lock(discovery::list_file_lock(book));
    auto current = discovery::read_lines_file(book);
    if (std::find(current.begin(), current.end(), url) == current.end()) {
      current.push_back(url);
      if (current.size() > kHubraBookLines)
        current.erase(current.begin(),
                      current.begin() + static_cast<std::ptrdiff_t>(current.size() - kHubraBookLines));
      (void)discovery::write_lines_file(book, current);
    }
  }
  const std::string base = core::hubra::normalise_hubra_base(url);
  ctx.state->live_hubra_addresses->with([&](TextSet& s) { s.insert(base); });
  ctx.memory.with([&](DiscoveryMemory& m) { m.announced_hubra_urls.erase(url); });
  co_return true;
}

Task<bool> note_hubra(DiscoveryContext& ctx, const ParsedAnnouncement& a, std::string api_url) {
  const std::string pid = a.peer_id.value_or("");
  HubraNodeView record{.peer_id = pid,
                       .peer_id_short = pid.empty() ? std::string() : short_name(std::string_view(pid)),
                       .api_url = api_url,
                       .storage_used_mb = a.storage_used_mb,
                       .messages_count = a.messages_count,
                       .groups_count = a.groups_count,
                       .media_count = a.media_count,
                       .connected = false};
  {
    auto nodes = co_await ctx.state->hubra_nodes->lock();
    auto it =
        std::find_if(nodes->begin(), nodes->end(), [&](const HubraNodeView& n) { return n.peer_id == pid; });
    if (it != nodes->end()) {
      *it = std::move(record);
    } else if (nodes->size() < kMaxHubraRecords) {
      nodes->push_back(std::move(record));
    }
    if (ctx.app) emit(*ctx.app, events::kHubraDiscovered, 1u);
  }
  if (api_url.empty() || pid.empty()) co_return false;
  ctx.memory.with([&](DiscoveryMemory& m) {
    if (m.announced_hubra_urls.contains(api_url) || m.announced_hubra_urls.size() < kMaxAnnouncedHubraUrls)
      m.announced_hubra_urls[api_url] = pid;
  });
  co_return co_await promote_hubra_url(ctx, api_url, pid);
}

Task<AddressOutcome> use_addresses(DiscoveryContext& ctx, const ParsedAnnouncement& a, bool log_each) {
  AddressOutcome out;
  std::optional<PeerId> peer;
  if (a.peer_id)
    if (auto p = PeerId::parse(*a.peer_id)) peer = *p;
  // Without a peer id nothing names whom an address leads to.
  if (!peer) co_return out;
  const PeerIdSet relays = ctx.state->relay_server_peers->get();
  std::size_t registered = 0;
  for (const auto& text : a.multiaddrs) {
    if (text.find("/p2p-circuit") != std::string::npos && !core::is_relay_addr_of_known_relay(text, relays)) {
      ++out.refused;
      if (log_each)
        log::debug(kDiscoveryLog, "[NOSTR] Skipping discovered address via untrusted relay: {}", text);
      continue;
    }
    auto addr = co_await ctx.options.contact.usable_address(text, peer, relays);
    if (!addr) continue;
    ++out.used;
    if (a.is_bootstrap) {
      co_await ctx.state->network.dial(*addr);
      log::info(kDiscoveryLog, "[NOSTR] Dialing discovered bootstrap: {}", addr->to_string());
    } else {
      co_await ctx.state->network.add_peer_address(*peer, addr->without_trailing_peer());
      ++registered;
    }
  }
  // A lookup in the DHT is what reaches a peer known only by its routing-table entry.
  if (registered > 0) co_await ctx.state->network.kademlia_bootstrap();
  co_return out;
}

void start_host_probe(const std::shared_ptr<DiscoveryContext>& ctx, const ParsedAnnouncement& a, bool save,
                      std::string_view kind) {
  if (!a.provider_hostname || !a.port_range || !a.peer_id) return;
  HostProbe probe{.host = *a.provider_hostname,
                  .port_range = *a.port_range,
                  .peer_id = *a.peer_id,
                  .name = short_name(a.peer_id),
                  .kind = std::string(kind),
                  .save = save};
  spawn_logged(ctx->state->network.executor(), "[NOSTR]",
               [ctx, probe = std::move(probe)]() -> Task<void> { return probe_announced_host(ctx, probe); });
}

std::pair<std::uint32_t, bool> note_discovered(DiscoveryContext& ctx,
                                               const std::optional<std::string>& peer_id) {
  return ctx.memory.with([&](DiscoveryMemory& m) {
    bool fresh = false;
    if (peer_id && m.discovered_peers.size() < kMaxDiscoveredPeers)
      fresh = m.discovered_peers.insert(*peer_id).second;
    return std::pair{static_cast<std::uint32_t>(m.discovered_peers.size()), fresh};
  });
}

void set_nostr_peer_entry(DiscoveryContext& ctx, const std::string& name, const std::string& detail) {
  const std::string entry = fmt::format("{}{}", kNostrEntryPrefix, name);
  ctx.state->network_status->with([&](NetworkStatus& s) {
    upsert_strategy(s, entry, "ok", detail);
    auto& list = s.strategies;
    auto is_nostr = [](const NamedStatus& e) { return e.name.starts_with(kNostrEntryPrefix); };
    auto count = static_cast<std::size_t>(std::count_if(list.begin(), list.end(), is_nostr));
    for (auto it = list.begin(); count > kNostrPeerEntries && it != list.end();) {
      if (is_nostr(*it) && it->name != entry) {
        it = list.erase(it);
        --count;
      } else {
        ++it;
      }
    }
  });
}

Task<void> handle_nostr_event(std::shared_ptr<DiscoveryContext> ctx, Notification notification) {
  auto* note = std::get_if<EventNotification>(&notification);
  if (!note) co_return;
  const core::nostr::NostrEvent& event = note->event;
  if (!is_announcement(event)) co_return;
  ParsedAnnouncement a = read_announcement(event);
  if (!takes_announcement(*ctx, event, a)) co_return;
  co_await register_storage_peer(*ctx, a, "sub");
  const std::string name = short_name(a.peer_id);
  log::info(kDiscoveryLog, "[NOSTR] Discovered peer {} (role={}) with {} multiaddrs", name, a.role,
            a.multiaddrs.size());

  if (a.is_hubra()) {
    std::string api_url = a.api_url.value_or("");
    const auto host = a.provider_hostname ? a.provider_hostname : a.public_ip;
    if (api_url.empty() && host) {
      log::info(kDiscoveryLog, "[NOSTR] Hubra {} has host={} but no api_url, scanning ports...", name, *host);
      auto found = co_await scan_announced_hubra(ctx, *host, a.peer_id.value_or(""));
      if (!found) {
        log::warn(kDiscoveryLog, "[NOSTR] Port scan found nothing for hubra {} at {}", name, *host);
      } else {
        api_url = fmt::format("http://{}:{}", found->host, found->ports.api_port);
        log::info(kDiscoveryLog, "[NOSTR] Scan found API port {} → {}", found->ports.api_port, api_url);
        if (found->ports.websocket_port && a.multiaddrs.size() < kMaxAnnouncedAddrs) {
          const std::string ws = fmt::format("/ip4/{}/tcp/{}/ws/p2p/{}", found->host,
                                             *found->ports.websocket_port, a.peer_id.value_or(""));
          if (std::find(a.multiaddrs.begin(), a.multiaddrs.end(), ws) == a.multiaddrs.end())
            a.multiaddrs.push_back(ws);
          log::info(kDiscoveryLog, "[NOSTR] Scan found WS port {}", *found->ports.websocket_port);
        }
      }
    }
    if (co_await note_hubra(*ctx, a, api_url))
      spawn_logged(ctx->state->network.executor(), "[NOSTR-SYNC]",
                   [ctx]() -> Task<void> { return sync_groups_from_hubras(ctx); });
  }

  if (a.provider_hostname && a.port_range && a.peer_id) {
    log::info(kDiscoveryLog,
              "[NOSTR] Discovered peer {} has provider_hostname={}, probing ports from outside...", name,
              *a.provider_hostname);
    start_host_probe(ctx, a, a.role == "bootstrap", "peer");
  }

  co_await use_addresses(*ctx, a, true);

  const auto [n, fresh] = note_discovered(*ctx, a.peer_id);
  if (fresh) {
    auto status = co_await ctx->state->nostr_status->lock();
    status->peers_discovered = n;
    ctx->state->network_status->with([&](NetworkStatus& s) { s.nostr_peers_discovered = n; });
    if (ctx->app) emit(*ctx->app, events::kNostrPeersDiscovered, n);
  }
  set_nostr_peer_entry(*ctx, name, a.multiaddrs.front());
}

}  // namespace qb::desktop::nostr
